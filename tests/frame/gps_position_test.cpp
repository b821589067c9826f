#include "frame/gps_position.h"

#include <gtest/gtest.h>

#include "decoder/cpr.h"
#include "feed/feed_config.h"

namespace zf {
namespace {

// A fixed station takes a GPS position when the receiver reports a fix
// after none; a mobile one follows every fix, for decoding and the feed.
TEST(GpsPosition, AMobileStationFollowsEveryFix) {
  for (bool mobile : {false, true}) {
    SCOPED_TRACE(mobile ? "mobile" : "fixed");
    feedFilterFlags().mobile = mobile;
    clearReceiverPosition();
    feedConfigValues().latitude = 1.0f;
    applyGpsPosition(50.0f, 8.0f, 300.0f, true);
    ASSERT_TRUE(cprContext().receiverPosition().has_value());
    EXPECT_FLOAT_EQ(cprContext().receiverPosition()->latitude, 50.0f);
    applyGpsPosition(50.5f, 8.25f, 310.0f, false);  // the next fix of the same run
    EXPECT_FLOAT_EQ(cprContext().receiverPosition()->latitude, mobile ? 50.5f : 50.0f);
    EXPECT_FLOAT_EQ(cprContext().receiverPosition()->longitude, mobile ? 8.25f : 8.0f);
    EXPECT_FLOAT_EQ(feedConfigValues().latitude.load(), mobile ? 50.5f : 1.0f);
    applyGpsPosition(0.0f, 0.0f, 0.0f, true);  // no position at all
    EXPECT_TRUE(cprContext().receiverPositionValid());
  }
  feedFilterFlags().mobile = false;
  clearReceiverPosition();
  feedConfigValues().latitude = 0.0f;
}

}  // namespace
}  // namespace zf
