// The GPS link's and the MLAT client's settings from the option store.
#pragma once

#include "mlat/gps_driver.h"
#include "mlat/mlat_client.h"
#include "mlat/mlat_config.h"

namespace zf {

class cjsonnode;

// gps-ip and gps-port.
mlat::GpsSettings gpsSettingsFromOptions();
// mlat-server, mlat-server-port, mlat-mode, mlat-without-gps and the GPS link.
mlat::MlatClientOptions mlatClientOptionsFromOptions();
// The MLAT thread's waits and the GPS rules' periods (the defaults; a
// station built with the test hooks divides the GPS rules' periods by
// ZF_TEST_GPS_RULE_DIVISOR, so that a test sees minutes of GPS trouble in
// seconds).
mlat::MlatTimings mlatTimingsForStation();

// The "mlat" node of the feed configuration (the missing node gives a
// disabled service), with the receiver position the same configuration set
// and its mobile flag.
mlat::MlatConfig mlatConfigFromFeedConfig(const cjsonnode& node, bool mobile = false);

}  // namespace zf
