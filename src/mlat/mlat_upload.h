// The master thread's side of MLAT: every decoded frame of a known aircraft
// updates the seen table, and the frames of wanted aircraft are collected
// into frame-upload packets that the MLAT thread sends (through the
// session's bounded queue: the master never waits on the network).
#pragma once

#include <atomic>
#include <cstdint>

#include "decoder/master_output.h"
#include "mlat/mlat_session.h"
#include "mlat/mlat_wire.h"
#include "mlat/seen_table.h"

namespace zf::mlat {

class MlatUpload : public MasterOutput {
 public:
  // An aircraft with a position this recent is reported with its version.
  static constexpr uint32_t kRecentPositionS = 300;
  // A packet that is not full goes out this long after the last one...
  static constexpr uint32_t kFlushEveryS = 2;
  // ...and the first one this long after the first frame.
  static constexpr uint32_t kFirstFlushS = 5;

  MlatUpload(SeenTable& seen, MlatSession& session) : seen_(seen), session_(session) {}

  // Bandwidth reduction level (0 = every wanted frame), set by the MLAT thread.
  void setReduction(uint8_t level) { reduction_.store(level & 0x0F); }

  void onDecoded(const ModeSFrame& frame, AircraftState& aircraft, bool decoded, uint32_t now) override;

  // Read-outs for tests (master thread).
  uint32_t pendingEntries() const { return upload_.count(); }

 private:
  void flushIfDue(uint32_t time);

  SeenTable& seen_;
  MlatSession& session_;
  std::atomic<uint8_t> reduction_{0};
  // The master thread only.
  FrameUpload upload_;
  ServicePacket packet_;
  uint32_t flushTime_ = 0;
};

}  // namespace zf::mlat
