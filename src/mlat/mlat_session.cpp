#include "mlat/mlat_session.h"

#include <sys/eventfd.h>

#include <cstring>

namespace zf::mlat {

MlatSession::MlatSession() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

MlatSession::Offer MlatSession::offer(const ServicePacket& packet) {
  if (!active()) return Offer::Inactive;
  std::lock_guard<std::mutex> g(mutex_);
  // Checked again under the mutex: close() empties the queue under it, so
  // nothing of an ended session is left for the next one.
  if (!active_.load(std::memory_order_relaxed)) return Offer::Inactive;
  if (count_ == queue_.size()) {
    droppedUploads.fetch_add(1, std::memory_order_relaxed);
    return Offer::Dropped;
  }
  ServicePacket& slot = queue_[(head_ + count_) % queue_.size()];
  std::memcpy(slot.bytes, packet.bytes, packet.wireSize());
  ++count_;
  if (wake_.valid()) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  return Offer::Queued;
}

bool MlatSession::take(ServicePacket& packet) {
  std::lock_guard<std::mutex> g(mutex_);
  if (count_ == 0) return false;
  const ServicePacket& slot = queue_[head_];
  std::memcpy(packet.bytes, slot.bytes, slot.wireSize());
  head_ = (head_ + 1) % queue_.size();
  if (--count_ == 0) clearQueue();
  return true;
}

void MlatSession::setActive(bool on) {
  std::lock_guard<std::mutex> g(mutex_);
  active_.store(on, std::memory_order_release);
  if (!on) clearQueue();
}

void MlatSession::close() {
  setActive(false);
  link_.close();
}

void MlatSession::clearQueue() {
  head_ = count_ = 0;
  if (wake_.valid()) {
    uint64_t n;
    (void)!::read(wake_.get(), &n, sizeof n);
  }
}

}  // namespace zf::mlat
