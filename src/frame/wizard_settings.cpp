#include "frame/wizard_settings.h"

#include <cstdint>
#include <cstdio>

#include "frame/options.h"
#include "frame/process.h"
#include "frame/setup.h"
#include "wizard/self_service.h"
#include "wizard/wizard.h"

namespace zf {
namespace {

constexpr uint16_t kDefaultSignupPort = 80;
constexpr const char* kLogBadPort = "[main][w]signup-port %s is not a port number, using %u\n";

// The range is checked while the value is still a long: 65537 cast straight to uint16_t would
// become port 1. Out of range, a warning shows the configured text and port 80 is used.
uint16_t signupPort() {
  std::string text = lc_string("signup-port");
  long p = lc_long("signup-port", kDefaultSignupPort);
  if (p < 1 || p > 65535) {
    std::printf(kLogBadPort, text.c_str(), unsigned(kDefaultSignupPort));
    return kDefaultSignupPort;
  }
  return uint16_t(p);
}

}  // namespace

int runStationWizard(const char* /*argv0*/, bool reconfigure) {
  wizard::WizardSettings s;
  s.reconfigure = reconfigure;
  s.configPath = configPath();
  s.serviceHost = lc_string("signup-host");
  s.currentKey = lc_string("zeltkey");
  s.currentMlat = lc_yes("mlat");
  s.gpsPresent = stationHasGps(SetupEnv::system());
  s.piawareInstalled = process().piawareInstalled.load();
  s.webPasswordSet = !lc_string("httpd-password").empty();
  s.webPort = unsigned(lc_port("httpd-port"));
  wizard::HttpSelfService service(s.serviceHost, signupPort());
  // The station's one configuration writer: merged into the file as it is,
  // atomic, 0600 for a new file. Why a save failed is told after the
  // dialogue's last lines.
  std::string why;
  auto save = [&why](const wizard::ConfigValues& values) { return saveConfig(values, &why) == 0; };
  int rc = wizard::runWizard(s, wizard::Terminal{}, service, save, wizard::SystemProbe::system());
  if (!why.empty()) std::printf("[main][e]Configuration not saved: %s\n", why.c_str());
  return rc;
}

}  // namespace zf
