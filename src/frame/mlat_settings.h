// The GPS link's settings from the option store.
#pragma once

#include "mlat/gps_driver.h"

namespace zf {

// gps-ip and gps-port.
mlat::GpsSettings gpsSettingsFromOptions();

}  // namespace zf
