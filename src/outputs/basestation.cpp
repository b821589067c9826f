#include "outputs/basestation.h"

#include <time.h>

#include <cstdarg>
#include <cstring>

#include "common/runstate.h"
#include "outputs/feed_server.h"

namespace zf {

namespace {

// Line formats; D is the date-time block (generated and logged, the same).
constexpr const char* kAir = "AIR,,333,%u,%06X,%u,%s\r\n";
constexpr const char* kId = "ID,,333,%u,%06X,%u,%s,%s\r\n";
constexpr const char* kMsg1 = "MSG,1,333,%u,%06X,%u,%s,%s,,,,,,,,,,,\r\n";
constexpr const char* kMsg2 = "MSG,2,333,%u,%06X,%u,%s,,%d,,,%.5f,%.5f,,,,,,-1\r\n";
constexpr const char* kMsg3 = "MSG,3,333,%u,%06X,%u,%s,,%d,,,%.5f,%.5f,,,0,0,0,0\r\n";
constexpr const char* kMsg4 = "MSG,4,333,%u,%06X,%u,%s,,,%d.0,%.1f,,,%d,,,,,\r\n";
constexpr const char* kMsg5 = "MSG,5,333,%u,%06X,%u,%s,,%d,,,,,,,0,,0,%d\r\n";
constexpr const char* kMsg6 = "MSG,6,333,%u,%06X,%u,%s,,%d,,,,,,%04x,0,0,0,%d\r\n";
constexpr const char* kMsg8 = "MSG,8,333,%u,%06X,%u,%s,,,,,,,,,,,,%d\r\n";
constexpr const char* kStatusLost = "STA,,333,%u,%06X,%u,%s,SL\r\n";
constexpr const char* kRemoved = "STA,,333,%u,%06X,%u,%s,RM\r\n";

constexpr size_t kDateBlockMax = 80;
constexpr uint32_t kMsg4Flags = FLAG_VELOCITY | FLAG_VRATE | FLAG_TRACK;
// Field bits the debug line reports (everything below FLAG_POSITION_MSG).
constexpr uint32_t kDebugFieldBits = FLAG_POSITION_MSG - 1;

// Appends formatted text when it fits whole.
class Appender {
 public:
  Appender(char* out, size_t capacity) : out_(out), cap_(capacity) {}
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (failed_ || used_ >= cap_) {
      failed_ = true;
      return;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(out_ + used_, cap_ - used_, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= cap_ - used_) {
      failed_ = true;
      return;
    }
    used_ += static_cast<size_t>(n);
  }
  // One whole line: a line longer than kBaseStationLineMax is left out, and
  // one that does not fit ends the output. Formatted in place.
  void addLine(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (failed_) return;
    const size_t room = cap_ - used_;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(out_ + used_, room, fmt, ap);
    va_end(ap);
    if (n <= 0 || static_cast<size_t>(n) >= kBaseStationLineMax) return;
    if (static_cast<size_t>(n) >= room) {
      failed_ = true;
      return;
    }
    used_ += static_cast<size_t>(n);
  }
  void addText(const char* text) {
    size_t n = std::strlen(text);
    if (failed_ || n >= cap_ - used_) {
      failed_ = true;
      return;
    }
    std::memcpy(out_ + used_, text, n);
    used_ += n;
  }
  size_t used() const { return used_; }
  bool failed() const { return failed_; }

 private:
  char* out_;
  size_t cap_;
  size_t used_ = 0;
  bool failed_ = false;
};

// The date-time block from lastSeen in local time, twice. The calendar part
// is cached per second: several lines a second share it.
void dateTimeBlock(const AircraftState& ac, char out[kDateBlockMax]) {
  thread_local int64_t cachedSecond = -1;
  thread_local char cached[32];
  if (cachedSecond != ac.lastSeen) {
    time_t t = static_cast<time_t>(ac.lastSeen);
    struct tm tm {};
    localtime_r(&t, &tm);
    std::snprintf(cached, sizeof(cached), "%04u/%02u/%02u,%02u:%02u:%02u",
                  static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                  static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                  static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
    cachedSecond = ac.lastSeen;
  }
  // "<date,time>.mmm,<date,time>.mmm" without a printf per line.
  unsigned ms = (ac.lastSeenMicros / 1000) % 1000;
  const char millis[4] = {char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10), '\0'};
  size_t len = std::strlen(cached);
  if (2 * (len + 4) + 2 > kDateBlockMax) {
    out[0] = '\0';
    return;
  }
  char* p = out;
  for (int copy = 0; copy < 2; ++copy) {
    if (copy) *p++ = ',';
    std::memcpy(p, cached, len);
    p += len;
    *p++ = '.';
    std::memcpy(p, millis, 3);
    p += 3;
  }
  *p = '\0';
}

// The callsign as text: at most 8 characters, nothing that would break the
// comma-separated layout.
void callsignText(const AircraftState& ac, char out[9]) {
  size_t n = 0;
  for (; n < 8 && ac.callsign[n] != '\0'; ++n) {
    char c = ac.callsign[n];
    out[n] = (c < 0x20 || c > 0x7e || c == ',') ? '?' : c;
  }
  out[n] = '\0';
}

}  // namespace

size_t formatBaseStation(AircraftState& ac, unsigned df, uint32_t& nextId, char* outBuf,
                         size_t capacity) {
  Appender out(outBuf, capacity);
  if (df == kBaseStationRemoval) {
    char d[kDateBlockMax];
    dateTimeBlock(ac, d);
    const unsigned n = ac.baseStationId;
    out.addLine(kStatusLost, n, ac.address, n + 100, d);
    out.addLine(kRemoved, n, ac.address, n + 100, d);
    return out.used();
  }
  if (ac.reportedFlags == 0) ac.baseStationId = nextId++;
  const unsigned n = ac.baseStationId;
  const unsigned flight = n + 100;
  const unsigned addr = ac.address;
  // BaseStation flag fields read -1 for true (as the surface position line
  // writes it) and 0 for false: readers of the format test for -1.
  const int ground = ac.onGround ? -1 : 0;
  char d[kDateBlockMax];
  dateTimeBlock(ac, d);

  if (ac.reportedFlags == 0)
    out.addLine(kAir, n, addr, flight, d);
  else if (df == 11)
    out.addLine(kMsg8, n, addr, flight, d, ground);

  if ((ac.seenFlags & FLAG_CALLSIGN) && !(ac.reportedFlags & FLAG_CALLSIGN)) {
    char cs[9];
    callsignText(ac, cs);
    out.addLine(kId, n, addr, flight, d, cs);
  } else if (ac.updateFlags & FLAG_CALLSIGN) {
    char cs[9];
    callsignText(ac, cs);
    out.addLine(kMsg1, n, addr, flight, d, cs);
  }

  if (ac.updateFlags & kMsg4Flags)
    out.addLine(kMsg4, n, addr, flight, d, static_cast<int>(ac.groundSpeed),
         static_cast<double>(ac.track), static_cast<int>(ac.verticalRate));

  if (ac.updateFlags & FLAG_POSITION)
    out.addLine(ac.onGround == 0 ? kMsg3 : kMsg2, n, addr, flight, d, ac.altitude, ac.latitude,
         ac.longitude);
  else if (ac.updateFlags & FLAG_ALTITUDE)
    out.addLine(kMsg5, n, addr, flight, d, ac.altitude, ground);

  if (ac.updateFlags & FLAG_SQUAWK)
    out.addLine(kMsg6, n, addr, flight, d, ac.altitude, static_cast<unsigned>(ac.squawk), ground);

  ac.reportedFlags = ac.seenFlags;
  return out.used();
}

size_t formatDebugLine(const AircraftState& ac, const ModeSFrame& frame, bool mlatPrefix,
                       char* outBuf, size_t capacity) {
  if ((ac.updateFlags & kDebugFieldBits) == 0) return 0;
  Appender out(outBuf, capacity);
  const uint32_t seen = ac.seenFlags;
  if (mlatPrefix) {
    const unsigned sod = frame.gpsSecondsOfDay;
    out.add("%02u:%02u:%02u.%03u(%s%d),,%06x,", sod / 3600, (sod / 60) % 60, sod % 60,
            static_cast<unsigned>((frame.gpsNanos / 1000000) % 1000), " ", 0, ac.address);
  } else {
    out.add("%u,%06x,%06x,", ac.lastSeen, ac.receiverClock, ac.address);
  }
  auto has = [seen](uint32_t bit) { return (seen & bit) != 0; };

  if (has(FLAG_POSITION)) out.add("%.6f,%.6f,", ac.latitude, ac.longitude); else out.addText(",,");
  if (has(FLAG_ALTITUDE)) out.add("%d,", ac.altitude); else out.addText(",");
  if (has(FLAG_SQUAWK)) out.add("%04x,", static_cast<unsigned>(ac.squawk)); else out.addText(",");
  if (has(FLAG_CALLSIGN)) {
    char cs[9];
    callsignText(ac, cs);
    out.add("%s,", cs);
  } else {
    out.addText(",");
  }
  if (has(FLAG_VRATE)) out.add("%d,", ac.verticalRate); else out.addText(",");
  if (has(FLAG_TRACK)) out.add("%.1f,", static_cast<double>(ac.track)); else out.addText(",");
  if (has(FLAG_VELOCITY)) out.add("%d,", ac.groundSpeed); else out.addText(",");
  if (has(FLAG_IAS)) out.add("%d,", ac.indicatedAirspeed); else out.addText(",");
  if (has(FLAG_TAS)) out.add("%d,", ac.trueAirspeed); else out.addText(",");
  if (has(FLAG_GROUND)) out.add("%d,", ac.onGround); else out.addText(",");
  if (has(FLAG_HEADING)) out.add("%d,", ac.magneticHeading); else out.addText(",");
  if (has(FLAG_TARGET_ALT)) out.add("%u,", ac.targetAltitude); else out.addText(",");
  if (has(FLAG_TARGET_HDG)) out.add("%u,", ac.targetTrack); else out.addText(",");
  if (has(FLAG_AUTOPILOT)) {
    const unsigned f = ac.autopilotFlags;
    out.add("%u,%u,%u,%u,", f & 1u, (f >> 1) & 1u, (f >> 2) & 1u, (f >> 3) & 3u);
  } else {
    out.addText(",,,,");
  }
  if (has(FLAG_QNH)) out.add("%u,", ac.qnh); else out.addText(",");
  if (has(FLAG_WIND)) out.add("%u,%u,", ac.windDirectionHalf, ac.windSpeed); else out.addText(",,");
  if (has(FLAG_MCP_ALT)) out.add("%u,", ac.mcpAltitude); else out.addText(",");
  if (has(FLAG_FMS_ALT)) out.add("%u,", ac.fmsAltitude); else out.addText(",");
  if (has(FLAG_TRUE_TRACK)) out.add("%u,%u,", ac.trueTrack, ac.targetHeading); else out.addText(",,");
  if (has(FLAG_POSITION_MSG)) out.add("%u,", ac.nic); else out.addText(",");
  // Unsigned, as the line's readers expect: the no-altitude value shows as
  // 2863311530 rather than as a negative height.
  if (has(FLAG_GNSS_ALT)) out.add("%u,", uint32_t(ac.gnssAltitude)); else out.addText(",");
  if (has(FLAG_OAT)) out.add("%i,", ac.outsideAirTemp); else out.addText(",");
  out.addText("\n");
  return out.failed() ? 0 : out.used();
}

// ---------------------------------------------------------------------------

BaseStationOutput::BaseStationOutput(Config config) : config_(std::move(config)) {
  // Standard output gone: the orderly stop, so that shutdown=yes is published.
  if (!config_.onStreamFailure) config_.onStreamFailure = [] { requestStop(); };
}

BaseStationOutput::~BaseStationOutput() = default;

void BaseStationOutput::onDecoded(const ModeSFrame& frame, AircraftState& aircraft, bool decoded,
                                  uint32_t /*now*/) {
  if (!decoded || aircraft.updateFlags == 0) return;
  const uint32_t mode = outputMode();
  if (mode & kOutputModeDebug) writeDebugLine(aircraft, frame);
  if (mode & kOutputModeBaseStation) writeBaseStation(aircraft, frame.downlinkFormat());
}

void BaseStationOutput::onRemoved(AircraftState& aircraft) {
  if ((outputMode() & kOutputModeBaseStation) && aircraft.reportedFlags != 0)
    writeBaseStation(aircraft, kBaseStationRemoval);
}

void BaseStationOutput::onSwept(const AircraftTable&, uint32_t) {}

void BaseStationOutput::onRoundEnd(const AircraftTable&, uint32_t, int64_t) {
  if (config_.debugStream != nullptr && std::fflush(config_.debugStream) != 0)
    config_.onStreamFailure();
}

void BaseStationOutput::writeBaseStation(AircraftState& aircraft, unsigned df) {
  FeedServer* server = config_.server;
  if (server != nullptr) {
    if (!server->hasClients()) return;  // nobody reads: no work at all
  } else if (config_.debugStream == nullptr) {
    return;
  }
  size_t n = formatBaseStation(aircraft, df, nextId_, scratch_, sizeof(scratch_));
  if (n == 0) return;
  if (server != nullptr) {
    server->queue(scratch_, n);
  } else {
    writeStream(scratch_, n);
  }
}

void BaseStationOutput::writeDebugLine(const AircraftState& aircraft, const ModeSFrame& frame) {
  if (config_.debugStream == nullptr &&
      (config_.server == nullptr || !config_.server->hasClients()))
    return;
  size_t n = formatDebugLine(aircraft, frame, config_.mlatPrefix, scratch_, sizeof(scratch_));
  if (n == 0) return;
  if (config_.debugStream != nullptr) {
    writeStream(scratch_, n);
  } else {
    config_.server->queue(scratch_, n);
  }
}

void BaseStationOutput::writeStream(const char* data, size_t length) {
  if (std::fwrite(data, 1, length, config_.debugStream) != length) config_.onStreamFailure();
}

void BaseStationOutput::flush() {
  if (config_.server != nullptr) config_.server->flush();
  if (config_.debugStream != nullptr && std::fflush(config_.debugStream) != 0)
    config_.onStreamFailure();
}

}  // namespace zf
