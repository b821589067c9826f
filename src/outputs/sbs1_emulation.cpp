#include "outputs/sbs1_emulation.h"

#include <algorithm>
#include <array>


namespace zf {

namespace {

constexpr uint8_t kDle = 0x10;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;

constexpr std::array<uint16_t, 256> makeCrcTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kCrcTable = makeCrcTable();

}  // namespace

uint16_t sbs1Checksum(const uint8_t* data, size_t length, uint16_t crc) {
  for (size_t i = 0; i < length; ++i)
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ data[i]) & 0xff]);
  return crc;
}

size_t encodeSbs1(const ModeSFrame& frame, uint8_t* out, size_t capacity) {
  if (capacity < kSbs1PacketMax) return 0;
  const size_t payload =
      std::min<size_t>(frame.payloadLength, ModeSFrame::kPacketSize - ModeSFrame::kTimestampOffset);
  size_t n = 0;
  auto put = [&](uint8_t b) {
    out[n++] = b;
    if (b == kDle) out[n++] = kDle;
  };
  out[n++] = kDle;
  out[n++] = kStx;
  const uint8_t type = frame.packet[ModeSFrame::kTypeOffset];
  put(type);
  const uint8_t* p = frame.packet + ModeSFrame::kTimestampOffset;
  for (size_t i = 0; i < payload; ++i) put(p[i]);
  uint16_t crc = sbs1Checksum(&type, 1);
  crc = sbs1Checksum(p, payload, crc);
  out[n++] = kDle;
  out[n++] = kEtx;
  put(static_cast<uint8_t>(crc >> 8));
  put(static_cast<uint8_t>(crc & 0xff));
  return n;
}

FeedServer::Config emulationServerConfig(std::string bindAddress, uint16_t port) {
  FeedServer::Config c;
  c.name = "basestation";
  c.bindAddress = std::move(bindAddress);
  c.port = port;
  c.flavor = FeedServer::Flavor::Emulation;
  c.maxClients = kEmulationMaxClients;
  c.listenBacklog = 2;
  c.acceptPause = std::chrono::milliseconds(0);
  return c;
}

void EmulationOutput::sendFrame(const ModeSFrame& frame) {
  FeedServer* server = config_.server;
  if (server == nullptr || !server->hasClients()) return;
  uint8_t packet[kSbs1PacketMax];
  const size_t n = encodeSbs1(frame, packet, sizeof(packet));
  if (n == 0) return;
  server->queue(packet, n);
}

void EmulationOutput::flush() {
  if (config_.server != nullptr) config_.server->flush();
}

void EmulationOutput::onFrame(const ModeSFrame& frame) { sendFrame(frame); }

bool EmulationOutput::wantsHeartbeat() const {
  return config_.server != nullptr && config_.server->hasClients();
}

}  // namespace zf
