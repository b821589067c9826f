// An MLAT server on 127.0.0.1 for the client tests, over TCP or UDP on one
// port: registers the station (or refuses it), answers pings (or not),
// answers each seen report with the wanted list it is given, and keeps
// every registration, seen report and frame upload it receives.
#pragma once

#include <mutex>
#include <vector>

#include "../feed/fake_peer.h"

namespace zf::test {

struct MlatPeerScript {
  bool answerRegistration = true;
  int32_t registrationCode = 0;  // below 0: refused
  bool sendSession = true;
  uint32_t session = 0x5E55;
  bool answerPings = true;
  std::vector<uint32_t> wanted;    // sent after each seen report (when not empty)
  int32_t timestampError = 0;      // sent after each seen report when not 0
  Bytes rawAfterReport;            // written as it stands after each seen report
  bool stallAfterRegistration = false;  // TCP: stops reading once the station is registered
};

class MlatPeer {
 public:
  explicit MlatPeer(MlatPeerScript script = {}, int connections = 50) : script_(std::move(script)) {
    server_.onTcp([this](int fd) { serveTcp(fd); }, connections);
    server_.onUdp([this](int fd) { serveUdp(fd); });
  }
  uint16_t port() const { return server_.port(); }
  int accepted() const { return server_.accepted(); }

  void setScript(const MlatPeerScript& s) {
    std::lock_guard<std::mutex> g(m_);
    script_ = s;
  }
  void setWanted(std::vector<uint32_t> w) {
    std::lock_guard<std::mutex> g(m_);
    script_.wanted = std::move(w);
  }
  std::vector<Received> registrations() { return copy(registrations_); }
  std::vector<Received> seenReports() { return copy(seen_); }
  std::vector<Received> uploads() { return copy(uploads_); }
  std::vector<Received> pings() { return copy(pings_); }
  std::vector<Received> all() { return copy(all_); }
  // Where the station's last datagram came from.
  sockaddr_in udpClient() {
    std::lock_guard<std::mutex> g(m_);
    return udpClient_;
  }

 private:
  std::vector<Received> copy(const std::vector<Received>& v) {
    std::lock_guard<std::mutex> g(m_);
    return v;
  }

  // Answers one packet; returns what to send back.
  std::vector<Bytes> answer(const Received& r) {
    std::lock_guard<std::mutex> g(m_);
    all_.push_back(r);
    std::vector<Bytes> out;
    switch (r.type) {
      case 67:
        registrations_.push_back(r);
        if (script_.answerRegistration) {
          out.push_back(statusPacket(script_.registrationCode));
          if (script_.registrationCode >= 0 && script_.sendSession) {
            out.push_back(sessionPacket(script_.session));
          }
        }
        break;
      case 64: {
        seen_.push_back(r);
        if (!script_.wanted.empty()) {
          Bytes p;
          for (uint32_t a : script_.wanted) putLe32(p, a);
          out.push_back(packet(64, 0, p, script_.session));
        }
        if (script_.timestampError != 0) {
          out.push_back(packet(72, 0, u32Payload(uint32_t(script_.timestampError)), script_.session));
        }
        if (!script_.rawAfterReport.empty()) out.push_back(script_.rawAfterReport);
        break;
      }
      case 35:
        pings_.push_back(r);
        if (script_.answerPings) {
          Bytes p;
          putLe32(p, 11);
          putLe32(p, 22);
          out.push_back(packet(33, 0, p, script_.session));
        }
        break;
      case 71:
        uploads_.push_back(r);
        break;
      default:
        break;
    }
    return out;
  }

  void serveTcp(int fd) {
    bool stall;
    {
      std::lock_guard<std::mutex> g(m_);
      stall = script_.stallAfterRegistration;
    }
    if (stall) {
      // A small window, so that a server that stops reading stops the
      // station's sends soon.
      int size = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    while (!server_.stopping()) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 50) <= 0) continue;
      Received r = readTcpPacket(fd, 2000);
      if (!r.ok) return;
      for (const Bytes& b : answer(r)) sendAll(fd, b);
      if (stall && r.type == 67) {
        while (!server_.stopping()) ::poll(nullptr, 0, 50);
        return;
      }
    }
  }

  void serveUdp(int fd) {
    while (!server_.stopping()) {
      Datagram d = recvDatagram(fd, 50);
      if (!d.ok) continue;
      {
        std::lock_guard<std::mutex> g(m_);
        udpClient_ = d.from;
      }
      Received r = parse(d.bytes.data(), d.bytes.size());
      if (!r.ok) continue;
      for (const Bytes& b : answer(r)) sendDatagram(fd, b, d.from);
    }
  }

  std::mutex m_;
  MlatPeerScript script_;
  std::vector<Received> registrations_, seen_, uploads_, pings_, all_;
  sockaddr_in udpClient_{};
  FakeServer server_;  // last: its threads end before the records go
};

}  // namespace zf::test
