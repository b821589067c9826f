// The GPS link's and the MLAT client's settings from the option store.
#pragma once

#include "mlat/gps_driver.h"
#include "mlat/mlat_client.h"

namespace zf {

// gps-ip and gps-port.
mlat::GpsSettings gpsSettingsFromOptions();
// mlat-server, mlat-server-port, mlat-mode, mlat-without-gps and the GPS link.
mlat::MlatClientOptions mlatClientOptionsFromOptions();

}  // namespace zf
