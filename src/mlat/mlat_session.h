// The MLAT session shared by the MLAT thread and the master thread's frame
// upload: one packet link, the active flag and the upload counter.
//
// Rules: the session mutex is held around every send, around every read of
// a packet that is already waiting (never around a wait for one), and
// around closing the link and clearing the active flag. So the master never
// sends on a closed (or already reused) descriptor, and never waits behind
// the MLAT thread's waits for the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "feed/packet_link.h"
#include "feed/service_packet.h"

namespace zf::mlat {

class MlatSession {
 public:
  // The master thread: sends while the session is registered; -1 when not.
  int sendIfActive(ServicePacket& packet) {
    if (!active_.load(std::memory_order_acquire)) return -1;
    std::lock_guard<std::mutex> g(mutex_);
    if (!active_.load(std::memory_order_relaxed)) return -1;
    return link_.sendRaw(packet);
  }
  bool active() const { return active_.load(std::memory_order_acquire); }

  // The MLAT thread only, from here on.
  PacketLink& link() { return link_; }
  std::mutex& mutex() { return mutex_; }
  void setActive(bool on) {
    std::lock_guard<std::mutex> g(mutex_);
    active_.store(on, std::memory_order_release);
  }
  // Clears the active flag and closes the link in one step.
  void close() {
    std::lock_guard<std::mutex> g(mutex_);
    active_.store(false, std::memory_order_release);
    link_.close();
  }
  int send(ServicePacket& packet) {
    std::lock_guard<std::mutex> g(mutex_);
    return link_.sendRaw(packet);
  }

  std::atomic<uint64_t> uploadedBytes{0};

 private:
  std::mutex mutex_;
  PacketLink link_;
  std::atomic<bool> active_{false};
};

}  // namespace zf::mlat
