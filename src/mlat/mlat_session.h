// The MLAT session shared by the MLAT thread and the master thread's frame
// upload: one packet link, the active flag, the upload queue and counters.
//
// Only the MLAT thread touches the link. The master hands finished upload
// packets to it through a small bounded queue and never waits: a packet
// that does not fit (the server or the network has stalled the MLAT
// thread's sends) is dropped and counted. The queue's mutex is held only
// to copy a packet in or out, never across a wait or a send.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/fd.h"
#include "feed/packet_link.h"
#include "feed/service_packet.h"

namespace zf::mlat {

class MlatSession {
 public:
  // Upload packets waiting for the MLAT thread at most (each up to 1412 bytes).
  static constexpr size_t kQueuePackets = 16;

  MlatSession();
  MlatSession(const MlatSession&) = delete;
  MlatSession& operator=(const MlatSession&) = delete;

  enum class Offer { Queued, Inactive, Dropped };
  // The master thread: queues a copy of the packet while the session is
  // registered. A packet that finds the queue full is dropped and counted
  // in droppedUploads. Never blocks.
  Offer offer(const ServicePacket& packet);
  bool active() const { return active_.load(std::memory_order_acquire); }

  // The MLAT thread only, from here on.
  PacketLink& link() { return link_; }
  void setActive(bool on);
  // Clears the active flag, drops what is queued and closes the link.
  void close();
  int send(ServicePacket& packet) { return link_.sendRaw(packet); }
  // Readable while upload packets are queued (for poll()).
  int queueFd() const { return wake_.get(); }
  // Takes the oldest queued packet; false when none is left.
  bool take(ServicePacket& packet);

  std::atomic<uint64_t> uploadedBytes{0};
  std::atomic<uint64_t> droppedUploads{0};

 private:
  void clearQueue();  // mutex_ held

  std::mutex mutex_;  // the queue and the active flag's changes
  std::array<ServicePacket, kQueuePackets> queue_;
  size_t head_ = 0, count_ = 0;
  UniqueFd wake_;  // an eventfd, non-zero while packets are queued
  PacketLink link_;
  std::atomic<bool> active_{false};
};

}  // namespace zf::mlat
