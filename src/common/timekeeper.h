// What the main loop needs of the time synchronisation manager.
//
// The supervision loop and start-up talk to this interface only, so they can
// be driven in tests with a scripted keeper; the real manager implements it.
#pragma once

#include <cstdint>

namespace zf {

class TimeKeeper {
 public:
  virtual ~TimeKeeper() = default;
  virtual bool isTimeValid() = 0;
  virtual void invalidateTime() = 0;
  // One synchronisation attempt; true on success. Returns early (false) when
  // the running flag is cleared.
  virtual bool synchronizeNow() = 0;
  virtual void setUseGpsTime(bool use) = 0;
  virtual bool useGpsTime() = 0;
  // True once GPS time has been received (start-up waits for it with MLAT).
  virtual bool gpsTimeKnown() { return false; }
  // Whole seconds until synchronizeNow() may ask a network time source again
  // (0: at the next call). While failed attempts back off, a call before
  // then can only take GPS time.
  virtual int64_t secondsUntilNextAttempt() { return 0; }
};

// The process-wide keeper; nullptr until start-up installs one.
TimeKeeper* timeKeeper();
void setTimeKeeper(TimeKeeper* keeper);

}  // namespace zf
