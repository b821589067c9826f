#include "options.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace zf::sim {

// Limits and defaults are repeated here as plain text, so a change to a range in parseOptions or
// to a default value has to be made here too.
const char* const kUsage =
    "Usage: zeltsim [options]\n"
    "Simulated Mode S / ADS-B traffic around a station, as a receiver would hear it.\n"
    "\n"
    "Traffic:\n"
    "  --lat DEG, --lon DEG     station position (default 52.3, 4.76)\n"
    "  --aircraft N             number of aircraft, 1 to 100000 (default 20)\n"
    "  --seed N                 random seed; the same seed gives the same output (default 1)\n"
    "  --range NM               airborne traffic stays within about this range (default 150)\n"
    "  --ground-fraction F      share of aircraft on the surface at nearby airports (default 0.08)\n"
    "  --nonicao-fraction F     share sending DF 18 with non-ICAO addresses (default 0.03)\n"
    "  --airports N             airports near the station, 0 to 9 (default 3)\n"
    "  --rate F                 multiply every transmission rate by F (default 1)\n"
    "  --start-time T           simulated UTC start: 2026-12-18T17:00:00Z or Unix seconds (default now)\n"
    "\n"
    "Length (without either, files get 60 s and a live stream runs until stopped):\n"
    "  --duration S             simulated seconds\n"
    "  --frames N               number of frames\n"
    "\n"
    "Outputs (at least one):\n"
    "  --beast-out FILE         Beast binary frames ('-' for standard output)\n"
    "  --beast-timestamps K     12mhz (free-running counter, default) or gps (seconds of day)\n"
    "  --avr-out FILE           AVR text lines *...; ('-' for standard output)\n"
    "  --avr-timestamps         write @<12 MHz counter><frame>; lines instead\n"
    "  --sbs1-records FILE      SBS-1 record replay file\n"
    "  --truth FILE             ground truth, one JSON line per position report\n"
    "  --truth-every S          at most one truth line per aircraft every S seconds\n"
    "  --beast-listen PORT      live Beast server on 127.0.0.1:PORT (0 picks a port), real time\n"
    "  --beast-connect IP:PORT  push a live Beast stream to a peer's Beast input port\n"
    "  --speed F                live streams run F times faster than real time (default 1)\n"
    "\n"
    "Damage:\n"
    "  --corrupt F              damage a fraction F of the frames (bit errors, truncation,\n"
    "                           garbage bytes, lone escapes)\n"
    "\n"
    "  --quiet                  no summary on standard error\n"
    "  --help, --version\n";

namespace {

// Accepts only a string that strtod consumes to its end, so "12x" fails. errno is cleared first
// because strtod sets it on a range error, as for 1e999, but does not reset it on success.
// isfinite drops "inf" and "nan", which strtod reads as numbers.
bool toDouble(const std::string& s, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  v = std::strtod(s.c_str(), &end);
  return errno == 0 && end && *end == '\0' && std::isfinite(v);
}

// The sign is refused up front because strtoull accepts a minus and negates the result, so "-1"
// would read as the largest 64-bit number.
bool toU64(const std::string& s, uint64_t& v) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  v = std::strtoull(s.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

// inet_pton takes dotted IPv4 only, so host names fail here without any lookup. An empty port
// fails in toU64, and port 0 is refused because a peer cannot be reached on it, unlike
// --beast-listen, where 0 has a meaning.
bool validPushTarget(const std::string& v) {
  const auto colon = v.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr ia{};
  if (::inet_pton(AF_INET, v.substr(0, colon).c_str(), &ia) != 1) return false;
  uint64_t port = 0;
  return toU64(v.substr(colon + 1), port) && port >= 1 && port <= 65535;
}

}  // namespace

std::optional<double> parseUtc(const std::string& t) {
  double v = 0;
  if (toDouble(t, v)) {
    if (v < 0 || v > 4102444800.0) return std::nullopt;
    return v;
  }
  int y, mo, d, h, mi;
  double s;
  char sep = 0;
  int used = 0;
  // %n stores how many characters were read and is not counted in the 7 conversions; it marks
  // where the tail starts.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%c%2d:%2d:%lf%n", &y, &mo, &d, &sep, &h, &mi, &s, &used) != 7) return std::nullopt;
  if (sep != 'T' && sep != ' ') return std::nullopt;
  const std::string rest = t.substr(static_cast<size_t>(used));
  // Only "Z" or nothing may follow, so a time with a zone offset is refused rather than read as
  // UTC.
  if (!rest.empty() && rest != "Z") return std::nullopt;
  if (y < 1970 || y > 2099 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s < 0 || s >= 61)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // std::tm holds whole seconds, so s is added at the end to keep its fraction. timegm reads the
  // fields as UTC, where mktime would apply the local time zone.
  tm.tm_sec = 0;
  const time_t base = timegm(&tm);
  return static_cast<double>(base) + s;
}

// Expects the arguments without the program name. Options not given keep what the caller put in o,
// and a repeated option overwrites the earlier value. --help and --version return at once, so
// arguments after them are not checked, while an error before them still wins.
ParseResult parseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
  auto fail = [&](const std::string& msg) {
    error = msg;
    return ParseResult::Error;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string key = args[i];
    std::string value;
    bool hasValue = false;
    if (key.rfind("--", 0) != 0) return fail("unexpected argument '" + key + "'");
    const auto eq = key.find('=');
    // Cuts at the first '=', so the value itself may contain more of them, as a file name can.
    if (eq != std::string::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
      hasValue = true;
    }
    // True only without an inline value, so "--quiet=1" matches no branch below and ends as an
    // unknown option.
    auto flag = [&]() { return !hasValue; };
    // Takes the inline value, or else the next argument, even one that starts with a dash, so
    // "--lon -4.76" works. It advances the loop index, so calling it twice for one option would
    // swallow another argument.
    auto need = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    // need() must run first because it fills value. The destination is written only after every
    // check has passed.
    auto number = [&](double lo, double hi, double& dst) -> bool {
      double v;
      if (!need() || !toDouble(value, v) || v < lo || v > hi) return false;
      dst = v;
      return true;
    };
    auto count = [&](uint64_t lo, uint64_t hi, uint64_t& dst) -> bool {
      uint64_t v;
      if (!need() || !toU64(value, v) || v < lo || v > hi) return false;
      dst = v;
      return true;
    };
    auto bad = [&](const char* what) { return fail("bad value for " + key + ": " + what); };

    if (key == "--help" && flag()) return ParseResult::Help;
    if (key == "--version" && flag()) return ParseResult::Version;
    if (key == "--quiet" && flag()) {
      o.quiet = true;
    } else if (key == "--avr-timestamps" && flag()) {
      o.avrCounter = true;
    } else if (key == "--lat") {
      if (!number(-85, 85, o.traffic.stationLat)) return bad("a latitude from -85 to 85 degrees");
    } else if (key == "--lon") {
      if (!number(-180, 180, o.traffic.stationLon)) return bad("a longitude from -180 to 180 degrees");
    } else if (key == "--aircraft") {
      uint64_t n;
      if (!count(1, 100000, n)) return bad("a count from 1 to 100000");
      o.traffic.aircraft = static_cast<int>(n);
    } else if (key == "--seed") {
      if (!count(0, UINT64_MAX, o.traffic.seed)) return bad("a whole number");
    } else if (key == "--range") {
      if (!number(5, 300, o.traffic.rangeNm)) return bad("5 to 300 nautical miles");
    } else if (key == "--ground-fraction") {
      if (!number(0, 1, o.traffic.groundFraction)) return bad("a fraction from 0 to 1");
    } else if (key == "--nonicao-fraction") {
      if (!number(0, 1, o.traffic.nonIcaoFraction)) return bad("a fraction from 0 to 1");
    } else if (key == "--airports") {
      uint64_t n;
      if (!count(0, 9, n)) return bad("0 to 9");
      o.traffic.airports = static_cast<int>(n);
    } else if (key == "--rate") {
      if (!number(0.01, 100, o.traffic.rateFactor)) return bad("a factor from 0.01 to 100");
    } else if (key == "--start-time") {
      if (!need()) return bad("a UTC time");
      o.startUtc = parseUtc(value);
      if (!o.startUtc) return bad("a UTC time like 2026-12-18T17:00:00Z or Unix seconds");
    } else if (key == "--duration") {
      double d;
      if (!number(0.001, 1e9, d)) return bad("a positive number of seconds");
      o.duration = d;
    } else if (key == "--frames") {
      uint64_t n;
      if (!count(1, UINT64_MAX, n)) return bad("a positive count");
      o.frames = n;
    } else if (key == "--speed") {
      if (!number(0.01, 1000, o.speed)) return bad("a factor from 0.01 to 1000");
    } else if (key == "--corrupt") {
      if (!number(0, 1, o.corrupt)) return bad("a fraction from 0 to 1");
    } else if (key == "--beast-timestamps") {
      if (!need()) return bad("12mhz or gps");
      if (value == "12mhz")
        o.beastClock = BeastClock::Counter12MHz;
      else if (value == "gps")
        o.beastClock = BeastClock::GpsSecondsOfDay;
      else
        return bad("12mhz or gps");
    } else if (key == "--beast-out" || key == "--avr-out" || key == "--sbs1-records" || key == "--truth") {
      // An empty name is refused because an empty string in Options means that the output was not
      // asked for.
      if (!need() || value.empty()) return bad("a file name");
      (key == "--beast-out" ? o.beastOut : key == "--avr-out" ? o.avrOut : key == "--truth" ? o.truthOut : o.recordsOut) =
          value;
    } else if (key == "--truth-every") {
      if (!number(0, 3600, o.truthEvery)) return bad("0 to 3600 seconds");
    } else if (key == "--beast-listen") {
      uint64_t p;
      // listenPort is optional, so port 0, which lets the system pick, stays distinct from no
      // listener at all.
      if (!count(0, 65535, p)) return bad("a port from 0 to 65535");
      o.listenPort = static_cast<uint16_t>(p);
    } else if (key == "--beast-connect") {
      if (!need() || !validPushTarget(value)) return bad("IPv4-ADDRESS:PORT");
      o.pushTo = value;
    } else {
      return fail("unknown option " + key);
    }
  }
  // A live stream counts as an output, so no file is needed with it.
  if (o.beastOut.empty() && o.avrOut.empty() && o.recordsOut.empty() && o.truthOut.empty() && !o.live())
    return fail("no output given (use --beast-out, --avr-out, --sbs1-records, --truth, --beast-listen or --beast-connect)");
  if (o.beastOut == "-" && o.avrOut == "-") return fail("only one output can go to standard output");
  return ParseResult::Ok;
}

}  // namespace zf::sim
