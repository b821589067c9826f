#include "wire/gps_time.h"

namespace zf {

GpsTimeState& gpsTime() {
  static GpsTimeState state;
  return state;
}

}  // namespace zf
