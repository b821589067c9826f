// The SBS-1 emulation feed: every frame the master passes on is re-sent to
// PC software made for the SBS-1 receiver as an SBS-1 binary packet, as if it
// were connected to the receiver itself; idle clients get a heartbeat packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/sbs1_packet.h"
#include "decoder/master_output.h"
#include "decoder/mode_s_frame.h"
#include "outputs/feed_server.h"

namespace zf {

inline constexpr uint16_t kEmulationPort = 20072;
inline constexpr size_t kEmulationMaxClients = 16;

// Worst case of one encoded packet: every payload byte and both checksum
// bytes doubled.
inline constexpr size_t kSbs1PacketMax = 2 + 2 + 2 * (ModeSFrame::kPacketSize - 3) + 2 + 4;

// The SBS-1 packet (buildSbs1Packet) of a record: its type and payload
// (packet bytes from byte 3, payloadLength of them, at most the image).
// Returns the length, 0 when out is smaller than kSbs1PacketMax.
size_t encodeSbs1(const ModeSFrame& frame, uint8_t* out, size_t capacity);

// Server settings of the emulation listener (16 clients, backlog 2, log
// prefix "basestation", socket errors restart it after 5 s).
FeedServer::Config emulationServerConfig(std::string bindAddress = kAnyAddress,
                                         uint16_t port = kEmulationPort);

// The master's consumer for the emulation feed.
class EmulationOutput : public MasterOutput {
 public:
  struct Config {
    FeedServer* server = nullptr;
  };
  explicit EmulationOutput(Config config) : config_(std::move(config)) {}

  void onFrame(const ModeSFrame& frame) override;
  bool wantsHeartbeat() const override;

  // Encodes once and queues the packet for every client.
  void sendFrame(const ModeSFrame& frame);
  void flush();

 private:
  Config config_;
};

}  // namespace zf
