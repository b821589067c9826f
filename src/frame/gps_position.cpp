/*
 * Decides which GPS fixes become the receiver position and, for mobile stations, the feed's
 * position.
 */
#include "frame/gps_position.h"

#include "decoder/cpr.h"
#include "feed/feed_config.h"

namespace zf {

void applyGpsPosition(float latitude, float longitude, float altitude, bool newFix) {
  if (latitude == 0.0f && longitude == 0.0f) return;  // no position
  // Read once, so both checks below agree even if the flag changes meanwhile.
  const bool mobile = feedFilterFlags().mobile.load();
  if (!newFix && !mobile) return;
  setReceiverPosition(latitude, longitude, altitude);
  if (mobile) {
    FeedConfigValues& v = feedConfigValues();
    v.latitude = latitude;
    v.longitude = longitude;
  }
}

}  // namespace zf
