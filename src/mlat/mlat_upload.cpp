#include "mlat/mlat_upload.h"

#include "common/status.h"

namespace zf::mlat {
namespace {

constexpr uint32_t kPlainAddressMask = 0xFFFFFF;
constexpr uint8_t kDfNonTransponder = 18;

}  // namespace

void MlatUpload::onDecoded(const ModeSFrame& frame, AircraftState& aircraft, bool, uint32_t) {
  if (!session_.active()) {
    // The session ended: what was collected for it is stale.
    upload_.clear();
    // Zero means no deadline: the first frame of the next session sets one kFirstFlushS ahead.
    flushTime_ = 0;
    return;
  }
  const uint32_t address = aircraft.address;
  if ((address & ~kPlainAddressMask) != 0) return;
  if (frame.downlinkFormat() == kDfNonTransponder && (frame.message()[0] & 0x07) == 0) return;
  const uint32_t t = frame.arrivalSeconds;
  bool recent = aircraft.positionTime != 0 && t >= aircraft.positionTime &&
                t - aircraft.positionTime < kRecentPositionS;
  bool wanted = seen_.heard(address, t, recent, adsbVersion(frame));
  const uint8_t level = reduction_.load();
  // Level 1 splits time into 2-second windows: second 6 gives 3, so odd addresses pass, second 8
  // gives 4, so even ones do.
  if (wanted && (level == 0 || ((frame.gpsSecondsOfDay >> level) & 1u) == (address & 1u))) {
    upload_.add(frame);
  }
  flushIfDue(t);
}

void MlatUpload::flushIfDue(uint32_t t) {
  if (flushTime_ == 0) flushTime_ = t + kFirstFlushS;
  if (!upload_.full() && t < flushTime_) return;
  if (upload_.count() > 0) {
    upload_.fill(packet_);
    // The MLAT thread sends it; a full queue drops it rather than wait.
    if (session_.offer(packet_) == MlatSession::Offer::Dropped) {
      status().set("mlat_upload_dropped", session_.droppedUploads.load(std::memory_order_relaxed));
    }
    upload_.clear();
  }
  flushTime_ = t + kFlushEveryS;
}

}  // namespace zf::mlat
