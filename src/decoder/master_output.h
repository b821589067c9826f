// The one seam between the master thread and everything that consumes its
// results: the BaseStation text and debug lines, the SBS-1 emulation feed,
// the aircraft JSON file, the feed producer and the MLAT upload.
//
// Each consumer derives from MasterOutput, overrides what it needs and is
// registered once at start-up, before the master thread starts. All calls
// come from the master thread, in registration order, so a consumer that
// touches an AircraftState needs no lock for it; whatever it shares with its
// own threads (client lists, batch maps) it guards itself.
//
// Per frame, in this order:
//   1. onDecoded   - the frame was decoded into a known aircraft;
//   2. (the master clears updateFlags once every consumer has run)
//   3. onFrame     - every frame that passed duplicate suppression and has an
//                    address or is not a Mode S reply, and every heartbeat.
// Per sweep: onRemoved for each aircraft about to be erased, then onSwept.
// Per round: onRoundEnd after each batch of up to 256 frames.
#pragma once

#include <cstdint>

#include "decoder/aircraft.h"
#include "decoder/mode_s_frame.h"

namespace zf {

class MasterOutput {
 public:
  virtual ~MasterOutput() = default;

  // A frame was handed to decodeFrame for this aircraft. decoded is its
  // result; aircraft.updateFlags holds the fields this frame changed (still
  // set during every consumer's call). now is the corrected second of the
  // round. The text outputs act when decoded && updateFlags != 0 (and read
  // outputMode() themselves); the MLAT upload acts on every call; the feed
  // producer when updateFlags holds any of kFeedHandOffFlags.
  virtual void onDecoded(const ModeSFrame& frame, AircraftState& aircraft, bool decoded,
                         uint32_t now) {
    (void)frame, (void)aircraft, (void)decoded, (void)now;
  }

  // A frame for the SBS-1 emulation feed: it passed duplicate suppression and
  // either had an address word or is not a Mode S packet type (heartbeats
  // and other SBS-1 packet types included). Frames of unconfirmed addresses
  // and of a full table come here too.
  virtual void onFrame(const ModeSFrame& frame) { (void)frame; }

  // The sweep is about to erase this aircraft (45 s without a change). The
  // BaseStation output writes its removal lines when it is on and the
  // aircraft was announced (reportedFlags != 0).
  virtual void onRemoved(AircraftState& aircraft) { (void)aircraft; }

  // A sweep finished; the table holds what stays.
  virtual void onSwept(const AircraftTable& table, uint32_t now) { (void)table, (void)now; }

  // End of every round (after a batch of up to 256 frames, or a 4 s wait
  // with none): the JSON writer checks its own 4 s interval here.
  // monoSeconds is the monotonic clock in seconds.
  virtual void onRoundEnd(const AircraftTable& table, uint32_t now, int64_t monoSeconds) {
    (void)table, (void)now, (void)monoSeconds;
  }

  // True while idle keep-alives are wanted (the SBS-1 emulation feed has
  // clients): after a round without traffic the master then pushes a
  // heartbeat frame into the ring.
  virtual bool wantsHeartbeat() const { return false; }
};

// The update flags for which the feed producer is called.
inline constexpr uint32_t kFeedHandOffFlags =
    FLAG_ALTITUDE | FLAG_POSITION | FLAG_SQUAWK | FLAG_CALLSIGN;

// Registration, normally at start-up; an output registered while the master
// runs is called from the master's next frame on (up to 16 outputs).
// Unregistering is for a stopped master only (tests, shutdown). Outputs are
// not owned; each must outlive the master thread. Adding the same output
// twice has no effect.
void registerMasterOutput(MasterOutput* output);
void unregisterMasterOutput(MasterOutput* output);  // tests
void clearMasterOutputs();                           // tests

// The process-wide output mode (a bit mask). Start-up stores into it; the
// text outputs read it on the master thread.
inline constexpr uint32_t kOutputModeDefault = 0x02;
inline constexpr uint32_t kOutputModeDebug = 0x10;        // debug line on stdout
inline constexpr uint32_t kOutputModeBaseStation = 0x20;  // BaseStation text feed
inline constexpr uint32_t kOutputModeDecodeOnly = 0x80;   // decoding, no text
// The bits that name an output (debug line, text feed, decode only, ...).
inline constexpr uint32_t kOutputModeOutputBits = 0x1F0;
uint32_t outputMode();
void setOutputMode(uint32_t mode);

// Per-downlink-format message counters (32, indexed by DF). The master
// increments them when counting is on (start-up turns it on);
// start-up's SIGUSR1 action reads, writes and zeroes them.
inline constexpr int kDfCounterCount = 32;
uint32_t dfCounter(int df);
// Copies the 32 counters out and zeroes each (one atomic exchange per counter,
// so no count is lost to a concurrent increment).
void takeDfCounters(uint32_t out[kDfCounterCount]);
void countDownlinkFormat(int df);
// Whether the master counts (off until start-up turns it on; tests and
// benchmarks choose).
bool dfCountingEnabled();
void setDfCountingEnabled(bool on);

}  // namespace zf
