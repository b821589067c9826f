#include "outputs/basestation.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <system_error>

#include "common/runstate.h"
#include "outputs/feed_server.h"

namespace zf {

namespace {

// Line layouts, after the common head "<type>,333,<n>,<address>,<n+100>,<D>"
// (D is the date-time block, generated and logged the same): the literal
// text between and after the fields of each line.
constexpr char kAirHead[] = "AIR,,333,";
constexpr char kIdHead[] = "ID,,333,";
constexpr char kMsg1Head[] = "MSG,1,333,";
constexpr char kMsg2Head[] = "MSG,2,333,";
constexpr char kMsg3Head[] = "MSG,3,333,";
constexpr char kMsg4Head[] = "MSG,4,333,";
constexpr char kMsg5Head[] = "MSG,5,333,";
constexpr char kMsg6Head[] = "MSG,6,333,";
constexpr char kMsg8Head[] = "MSG,8,333,";
constexpr char kStaHead[] = "STA,,333,";
constexpr char kLineEnd[] = "\r\n";
constexpr char kMsg1Tail[] = ",,,,,,,,,,,\r\n";
constexpr char kPositionTail[] = ",,,,,,-1\r\n";      // MSG 2: on the surface
constexpr char kAirbornePositionTail[] = ",,,0,0,0,0\r\n";  // MSG 3
constexpr char kMsg4Tail[] = ",,,,,\r\n";
constexpr char kMsg5Middle[] = ",,,,,,,0,,0,";
constexpr char kMsg6Tail[] = ",0,0,0,";
constexpr char kMsg8Middle[] = ",,,,,,,,,,,,";
constexpr char kStatusLostTail[] = ",SL\r\n";
constexpr char kRemovedTail[] = ",RM\r\n";
constexpr int kPositionDecimals = 5;
// Below this the scaled value (at most 1e5 * 1e6) is off by far less than
// kTieMargin, so the rounding it gives is the exact one.
constexpr double kFastFixedLimit = 1e5;
constexpr double kTieMargin = 1e-4;
constexpr int kTrackDecimals = 1;

constexpr size_t kDateBlockMax = 80;
constexpr uint32_t kMsg4Flags = FLAG_VELOCITY | FLAG_VRATE | FLAG_TRACK;
// Field bits the debug line reports (everything below FLAG_POSITION_MSG).
constexpr uint32_t kDebugFieldBits = FLAG_POSITION_MSG - 1;

// One BaseStation line built field by field, byte for byte what the
// printf conversions of the format (%u, %d, %06X, %04x, %.Nf) write, without
// the printf machinery: std::to_chars converts floating point exactly as
// printf does. Text past the capacity marks the line as too long.
class Line {
 public:
  Line(char* out, size_t capacity) : out_(out), cap_(capacity) {}

  template <size_t N>
  Line& lit(const char (&text)[N]) {
    return bytes(text, N - 1);
  }
  Line& str(const char* text) { return bytes(text, std::strlen(text)); }
  Line& text(const char* text, size_t n) { return bytes(text, n); }
  Line& dec(uint32_t v) { return chars(std::to_chars(end(), limit(), v)); }
  Line& dec(int32_t v) { return chars(std::to_chars(end(), limit(), v)); }
  // Hexadecimal with at least `digits` digits, zero-padded.
  Line& hex(uint32_t v, int digits, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[8];
    int n = 0;
    do {
      tmp[n++] = set[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n < digits) tmp[n++] = '0';
    if (size_t(n) > cap_ - used_) return overflow();
    for (int i = n - 1; i >= 0; --i) out_[used_++] = tmp[i];
    return *this;
  }
  // "%.<decimals>f". Coordinates and tracks are small numbers whose scaled
  // value rounds the same whichever way it is computed, unless it lies next
  // to a tie: those (and anything large or not finite) take the exact
  // conversion.
  Line& fixed(double v, int decimals) {
    static constexpr double kScale[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
    const double a = std::fabs(v);
    if (decimals >= 1 && decimals <= 6 && a < kFastFixedLimit) {
      const double scaled = a * kScale[decimals];
      const double whole = std::floor(scaled);
      const double frac = scaled - whole;
      if (std::fabs(frac - 0.5) > kTieMargin) {
        uint64_t r = uint64_t(whole) + (frac > 0.5 ? 1 : 0);
        char digits[24];
        int n = 0;
        for (int i = 0; i < decimals; ++i, r /= 10) digits[n++] = char('0' + r % 10);
        digits[n++] = '.';
        do {
          digits[n++] = char('0' + r % 10);
          r /= 10;
        } while (r != 0);
        if (std::signbit(v)) digits[n++] = '-';  // printf keeps the sign of -0.0 and of -0.000001
        if (size_t(n) > cap_ - used_) return overflow();
        for (int i = n - 1; i >= 0; --i) out_[used_++] = digits[i];
        return *this;
      }
    }
    return chars(std::to_chars(end(), limit(), v, std::chars_format::fixed, decimals));
  }
  Line& comma() { return lit(","); }

  bool ok() const { return !tooLong_; }
  size_t size() const { return used_; }

 private:
  char* end() { return out_ + used_; }
  char* limit() { return out_ + cap_; }
  Line& bytes(const char* text, size_t n) {
    if (n > cap_ - used_) return overflow();
    std::memcpy(out_ + used_, text, n);
    used_ += n;
    return *this;
  }
  Line& chars(std::to_chars_result r) {
    if (r.ec != std::errc()) return overflow();
    used_ = size_t(r.ptr - out_);
    return *this;
  }
  Line& overflow() {
    tooLong_ = true;
    used_ = cap_;
    return *this;
  }

  char* out_;
  size_t cap_;
  size_t used_ = 0;
  bool tooLong_ = false;
};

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
  // One whole line built by `build(Line&)`, with addLine's rules.
  template <typename Build>
  void addBuilt(Build&& build) {
    if (failed_) return;
    char line[kBaseStationLineMax];
    Line l(line, sizeof line - 1);
    build(l);
    if (!l.ok() || l.size() == 0) return;
    if (l.size() >= cap_ - used_) {
      failed_ = true;
      return;
    }
    std::memcpy(out_ + used_, line, l.size());
    used_ += l.size();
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

// What every line of one event shares after its type and session: aircraft
// number, address ("%06X": a flagged non-ICAO key prints eight digits),
// flight number (aircraft number + 100) and the date-time block. Built once
// per event.
struct LineHead {
  char text[kDateBlockMax + 40];
  size_t length = 0;

  LineHead(uint32_t n, uint32_t address, const char* d) {
    Line l(text, sizeof text);
    l.dec(n).comma().hex(address, 6, true).comma().dec(n + 100).comma().str(d);
    length = l.ok() && l.size() <= sizeof text ? l.size() : 0;
  }
};

template <size_t N>
Line& head(Line& l, const char (&type)[N], const LineHead& h) {
  return l.lit(type).text(h.text, std::min(h.length, sizeof h.text));
}

}  // namespace

size_t formatBaseStation(AircraftState& ac, unsigned df, uint32_t& nextId, char* outBuf,
                         size_t capacity) {
  Appender out(outBuf, capacity);
  char d[kDateBlockMax];
  if (df == kBaseStationRemoval) {
    dateTimeBlock(ac, d);
    const LineHead common(ac.baseStationId, ac.address, d);
    out.addBuilt([&](Line& l) { head(l, kStaHead, common).lit(kStatusLostTail); });
    out.addBuilt([&](Line& l) { head(l, kStaHead, common).lit(kRemovedTail); });
    return out.used();
  }
  if (ac.reportedFlags == 0) ac.baseStationId = nextId++;
  const uint32_t n = ac.baseStationId;
  const uint32_t addr = ac.address;
  // BaseStation flag fields read -1 for true (as the surface position line
  // writes it) and 0 for false: readers of the format test for -1.
  const int32_t ground = ac.onGround ? -1 : 0;
  dateTimeBlock(ac, d);
  const LineHead common(n, addr, d);

  if (ac.reportedFlags == 0) {
    out.addBuilt([&](Line& l) { head(l, kAirHead, common).lit(kLineEnd); });
  } else if (df == 11) {
    out.addBuilt([&](Line& l) { head(l, kMsg8Head, common).lit(kMsg8Middle).dec(ground).lit(kLineEnd); });
  }

  if ((ac.seenFlags & FLAG_CALLSIGN) && !(ac.reportedFlags & FLAG_CALLSIGN)) {
    char cs[9];
    callsignText(ac, cs);
    out.addBuilt([&](Line& l) { head(l, kIdHead, common).comma().str(cs).lit(kLineEnd); });
  } else if (ac.updateFlags & FLAG_CALLSIGN) {
    char cs[9];
    callsignText(ac, cs);
    out.addBuilt([&](Line& l) { head(l, kMsg1Head, common).comma().str(cs).lit(kMsg1Tail); });
  }

  if (ac.updateFlags & kMsg4Flags) {
    out.addBuilt([&](Line& l) {
      head(l, kMsg4Head, common).lit(",,,").dec(int32_t(ac.groundSpeed)).lit(".0,");
      l.fixed(double(ac.track), kTrackDecimals).lit(",,,").dec(int32_t(ac.verticalRate)).lit(kMsg4Tail);
    });
  }

  if (ac.updateFlags & FLAG_POSITION) {
    const bool airborne = ac.onGround == 0;
    out.addBuilt([&](Line& l) {
      head(l, airborne ? kMsg3Head : kMsg2Head, common).lit(",,").dec(ac.altitude).lit(",,,");
      l.fixed(ac.latitude, kPositionDecimals).comma().fixed(ac.longitude, kPositionDecimals);
      if (airborne) {
        l.lit(kAirbornePositionTail);
      } else {
        l.lit(kPositionTail);
      }
    });
  } else if (ac.updateFlags & FLAG_ALTITUDE) {
    out.addBuilt([&](Line& l) {
      head(l, kMsg5Head, common).lit(",,").dec(ac.altitude).lit(kMsg5Middle).dec(ground).lit(kLineEnd);
    });
  }

  if (ac.updateFlags & FLAG_SQUAWK) {
    out.addBuilt([&](Line& l) {
      head(l, kMsg6Head, common).lit(",,").dec(ac.altitude).lit(",,,,,,");
      l.hex(ac.squawk, 4, false).lit(kMsg6Tail).dec(ground).lit(kLineEnd);
    });
  }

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
