// zf_packet_probe HOST PORT STEP...
//
// Drives one PacketLink through the given steps and prints one JSON object
// per step on standard output:
//   login | login-tcp       log in (UDP first, or TCP only) as "probe"
//   switch                  ask for the UDP switch
//   sync                    keep-alive exchange
//   ac:N | ac-ext:N         one aircraft packet of N records (time of day now)
//   recv:S                  receive one packet, waiting up to S seconds
//   time                    open a UDP link to HOST:PORT and run the time exchange
//   close                   close the link
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "common/clock.h"
#include "feed/packet_link.h"

namespace {

constexpr const char* kAlias = "probe";
constexpr const char* kDigest = "da39a3ee5e6b4b0d3255bfef95601890afd80709:250";

std::string jsonText(const char* s) {
  std::string out = "\"";
  for (const char* p = s; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

int usage() {
  std::fprintf(stderr, "usage: zf_packet_probe HOST PORT STEP...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string host = argv[1];
  const uint16_t port = uint16_t(std::atoi(argv[2]));
  zf::PacketLink link;
  for (int i = 3; i < argc; ++i) {
    const std::string step = argv[i];
    const std::string name = step.substr(0, step.find(':'));
    const int arg = step.find(':') == std::string::npos ? 0 : std::atoi(step.c_str() + step.find(':') + 1);
    if (name == "login" || name == "login-tcp") {
      char message[256] = "Could not connect!";
      int r = link.login(host, port, kAlias, kDigest, message, sizeof message, name == "login-tcp");
      std::printf("{\"step\":\"%s\",\"result\":%d,\"message\":%s,\"udp\":%s,\"session\":%u}\n", name.c_str(), r,
                  jsonText(message).c_str(), link.isUdp() ? "true" : "false", link.session());
    } else if (name == "switch") {
      int r = link.switchToUdp();
      std::printf("{\"step\":\"switch\",\"result\":%d,\"udp\":%s,\"peer_port\":%u}\n", r,
                  link.isUdp() ? "true" : "false", unsigned(ntohs(link.peer().sin_port)));
    } else if (name == "sync") {
      int r = link.sync();
      std::printf("{\"step\":\"sync\",\"result\":%d,\"have_sync\":%s,\"a\":%u,\"b\":%u}\n", r,
                  link.haveSync() ? "true" : "false", link.syncA(), link.syncB());
    } else if (name == "ac" || name == "ac-ext") {
      std::vector<uint8_t> records(size_t(arg) * 32), ext(size_t(arg) * 32);
      for (size_t k = 0; k < records.size(); ++k) records[k] = uint8_t(k);
      for (size_t k = 0; k < ext.size(); ++k) ext[k] = uint8_t(0xFF - k);
      const int64_t now = zf::utcMicros();
      const uint32_t sod = uint32_t((now / 1000000) % 86400), ms = uint32_t((now / 1000) % 1000);
      int r = name == "ac" ? link.sendAircraft(records.data(), unsigned(arg), sod, ms)
                           : link.sendAircraftExtended(records.data(), ext.data(), unsigned(arg), sod, ms);
      std::printf("{\"step\":\"%s\",\"result\":%d,\"sequence\":%u,\"seconds\":%u,\"ms\":%u}\n", name.c_str(), r,
                  link.sequence(), sod, ms);
    } else if (name == "recv") {
      zf::ServicePacket p;
      int r = link.receive(p, arg);
      std::printf("{\"step\":\"recv\",\"result\":%d,\"type\":%u,\"flags\":%u,\"length\":%u,\"reserved\":%u}\n", r,
                  r > 0 ? p.type() : 0u, r > 0 ? p.flags() : 0u, r > 0 ? p.length() : 0u,
                  r > 0 ? unsigned(zf::readLe16(p.bytes + 2)) : 0u);
    } else if (name == "time") {
      int64_t offset = 0;
      int r = link.openUdp(host, port);
      if (r == 0) r = link.timeExchange(offset);
      std::printf("{\"step\":\"time\",\"result\":%d,\"offset_us\":%lld}\n", r, static_cast<long long>(offset));
    } else if (name == "close") {
      link.close();
      std::printf("{\"step\":\"close\",\"result\":0}\n");
    } else {
      return usage();
    }
    std::fflush(stdout);
  }
  return 0;
}
