/*
 * Turns frames into SBS-1 packets and queues them on a FeedServer, whose emulation settings are
 * also built here. onFrame passes a frame to sendFrame, which encodes it once into a stack buffer
 * and queues the result; without a server or a client no encoding is done.
 */
#include "outputs/sbs1_emulation.h"

#include <algorithm>

namespace zf {

size_t encodeSbs1(const ModeSFrame& frame, uint8_t* out, size_t capacity) {
  if (capacity < kSbs1PacketMax) return 0;
  // Limits payloadLength to the bytes that follow the timestamp offset, so the encoder is never
  // given a length past the end of packet.
  const size_t payload =
      std::min<size_t>(frame.payloadLength, ModeSFrame::kPacketSize - ModeSFrame::kTimestampOffset);
  return buildSbs1Packet(frame.packet[ModeSFrame::kTypeOffset],
                         frame.packet + ModeSFrame::kTimestampOffset, payload, out, capacity);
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
