/*
 * Fills the plain settings structs of the GPS link and the MLAT client from two sources.
 * Command-line and file options give the GPS address, the server and the mode; the feed's JSON
 * node, joined with the receiver position held by the CPR context, gives the service
 * configuration. Nothing is kept here between calls.
 */
#include "frame/mlat_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/json.h"
#include "decoder/cpr.h"
#include "frame/options.h"
#include "zf_build_config.h"

namespace zf {

mlat::GpsSettings gpsSettingsFromOptions() {
  mlat::GpsSettings s;
  s.host = lc_string("gps-ip");
  s.port = lc_port("gps-port");
  return s;
}

mlat::MlatClientOptions mlatClientOptionsFromOptions() {
  mlat::MlatClientOptions o;
  o.server = lc_string("mlat-server");
  o.serverGiven = lc_has("mlat-server");
  o.serverPort = lc_port("mlat-server-port");
  if (lc_has("mlat-mode")) o.mode = lc_string("mlat-mode");
  o.withoutGps = lc_yes("mlat-without-gps");
  o.gps = gpsSettingsFromOptions();
  return o;
}

mlat::MlatTimings mlatTimingsForStation() {
  mlat::MlatTimings t;
#if ZF_TEST_HOOKS
  if (const char* text = std::getenv("ZF_TEST_GPS_RULE_DIVISOR")) {
    constexpr long kMaxDivisor = 1000;
    // Text that is no number parses as 0, which the clamp raises to 1, so the divisions below
    // never divide by zero.
    const long d = std::clamp(std::strtol(text, nullptr, 10), 1L, kMaxDivisor);
    t.gps.timeUpdateValid /= d;
    t.gps.timeUpdateInvalid /= d;
    t.gps.noFixWarning /= d;
    t.gps.statusEvery = std::max(std::chrono::seconds(1), t.gps.statusEvery / d);
  }
#endif
  return t;
}

mlat::MlatConfig mlatConfigFromFeedConfig(const cjsonnode& node, bool mobile) {
  auto text = [&](const char* key) {
    const char* t = node.find(key).text();
    return std::string(t ? t : "");
  };
  auto number = [&](const char* key) { return std::strtol(text(key).c_str(), nullptr, 10); };
  mlat::MlatConfig c;
  c.enabled = number("enabled") == 1;
  c.server = text("server");
  long port = number("server-port");
  // A missing or out-of-range port becomes 0; 70000 would otherwise wrap to 4464 in the cast.
  c.serverPort = port >= 1 && port <= 65535 ? uint16_t(port) : 0;
  c.mode = text("mode");
  c.alias = text("alias");
  // Only the low four bits count, so 18 gives 2.
  c.reduceFlow = uint8_t(number("reduce-flow") & 0x0F);
  c.mobile = mobile;
  if (std::optional<ReceiverPosition> p = cprContext().receiverPosition()) {
    c.latitude = p->latitude;
    c.longitude = p->longitude;
    c.altitude = p->altitude;
  }
  return c;
}

}  // namespace zf
