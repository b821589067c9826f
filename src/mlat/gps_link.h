// The GPS receiver link: a TCP connection to the timing GPS of a
// Radarcape-class receiver, speaking TSIP (tsip.h). It keeps the receiver's
// position, time, UTC offset, health and signal levels for the MLAT client,
// the reader's timestamp rules and the status page.
//
// One link per driving thread, which is the only one to connect, poll and
// disconnect; other threads may read the values (each read-out takes the
// link's mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/fd.h"
#include "mlat/tsip.h"

namespace zf::mlat {

inline constexpr uint16_t kDefaultGpsPort = 10685;

struct GpsPosition {
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
};

class GpsLink {
 public:
  // Send and receive time-outs of the connected socket.
  static constexpr std::chrono::seconds kSocketTimeout{2};
  // poll(0) waits this long.
  static constexpr std::chrono::milliseconds kDefaultPollWait{2000};
  // Poll time-outs add up to this before the link is dropped as silent.
  static constexpr std::chrono::milliseconds kIdleLimit{11000};
  // Bytes taken from the socket per read.
  static constexpr size_t kReadChunk = 16;

  // Called on the polling thread after every primary timing packet, with
  // the packet's calendar time; the link's mutex is not held.
  using TimeCallback = std::function<void(const std::tm& time, GpsLink& link)>;

  explicit GpsLink(std::chrono::milliseconds idleLimit = kIdleLimit) : idleLimit_(idleLimit) {}
  ~GpsLink() = default;
  GpsLink(const GpsLink&) = delete;
  GpsLink& operator=(const GpsLink&) = delete;

  // TCP to host (dotted IPv4) and port; the connect waits up to timeout.
  // True when connected.
  bool connect(const std::string& host, uint16_t port, std::chrono::seconds timeout);
  // -1 when there was nothing to close, else 0.
  int disconnect();
  bool connected() const;

  // Reads and decodes packets until wait has passed (kDefaultPollWait for 0)
  // or the link drops. A wait of 0 also closes the link at the end.
  void poll(std::chrono::milliseconds wait);

  // For a thread that waits on several descriptors: the link's descriptor
  // (-1 when not connected; the polling thread only), a read of what has
  // arrived without waiting, and the time waited without input (it counts
  // towards the idle limit like a poll time-out).
  int fd() const { return fd_.get(); }
  void drain();
  void addIdle(std::chrono::milliseconds waited);

  // Decodes bytes as if received (tests, the fuzzer). Requests that fall
  // due are sent only while connected.
  void feed(const uint8_t* data, size_t size);

  void setTimeCallback(TimeCallback cb) { callback_ = std::move(cb); }

  bool timeValid() const;
  int utcOffset() const;
  bool gpsTimeBase() const;
  std::optional<GpsPosition> position() const;
  std::string timeText() const;
  std::string statusText(const char* separator) const;
  bool antennaPresent() const;
  bool antennaShorted() const;
  // A copy of the decoded state (tests, status).
  TsipState state() const;
  uint32_t abandonedPackets() const;

 private:
  void dispatch(const uint8_t* packet, size_t size);
  void sendRequest(const uint8_t* bytes, size_t size);

  mutable std::mutex mutex_;
  UniqueFd fd_;
  bool connected_ = false;
  TsipState state_;
  TsipFramer framer_;  // polling thread only
  const std::chrono::milliseconds idleLimit_;
  std::chrono::milliseconds idle_{0};
  TimeCallback callback_;
};

}  // namespace zf::mlat
