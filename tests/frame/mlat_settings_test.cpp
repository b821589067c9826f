/*
 * Checks how the mlat node of a feed configuration becomes an mlat::MlatConfig. JSON text goes
 * through fromText into mlatConfigFromFeedConfig, while the receiver position comes from the
 * shared cprContext() and not from the JSON. One test covers a full node, the other absent and
 * out-of-range values.
 */
#include "frame/mlat_settings.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "decoder/cpr.h"

namespace zf {
namespace {

mlat::MlatConfig fromText(const char* text) {
  cjson doc;
  EXPECT_TRUE(doc.parse(text));
  return mlatConfigFromFeedConfig(doc.find("mlat"));
}

TEST(MlatSettings, TheFeedConfigurationsMlatNode) {
  cprContext().setReceiverPosition(50.5f, 8.25f, 400.0f);
  mlat::MlatConfig c = fromText(
      R"({"mlat": {"enabled": "1", "server": "mlat.example", "server-port": "31090", "mode": "tcp",
                   "alias": "EDDF-1", "reduce-flow": "18"}})");
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.server, "mlat.example");
  EXPECT_EQ(c.serverPort, 31090);
  EXPECT_EQ(c.mode, "tcp");
  EXPECT_EQ(c.alias, "EDDF-1");
  // 18 is binary 10010, and its low four bits 0010 give 2.
  EXPECT_EQ(c.reduceFlow, 2) << "the low 4 bits";
  EXPECT_FLOAT_EQ(float(c.latitude), 50.5f);
  EXPECT_FLOAT_EQ(float(c.longitude), 8.25f);
  EXPECT_FLOAT_EQ(float(c.altitude), 400.0f);
  EXPECT_FALSE(c.mobile);
  // The feed's mobile flag reaches the MLAT client.
  cjson doc;
  ASSERT_TRUE(doc.parse(R"({"mlat": {"enabled": "1"}})"));
  EXPECT_TRUE(mlatConfigFromFeedConfig(doc.find("mlat"), true).mobile);
  // The position lives outside this test, so it is cleared for the tests that run after it in the
  // same process.
  cprContext().clearReceiverPosition();
}

TEST(MlatSettings, MissingOrOddValues) {
  struct Case {
    const char* text;
    bool enabled;
    uint16_t port;
  };
  // 70000 does not fit in 16 bits and must give 0, not the wrapped 4464.
  for (const Case& k : {Case{R"({})", false, 0}, Case{R"({"mlat": {"enabled": 1}})", true, 0},
                        Case{R"({"mlat": {"enabled": "0", "server-port": "19788"}})", false, 19788},
                        Case{R"({"mlat": {"enabled": "2", "server-port": "70000"}})", false, 0},
                        Case{R"({"mlat": {"enabled": "yes", "server-port": "-5"}})", false, 0}}) {
    SCOPED_TRACE(k.text);
    mlat::MlatConfig c = fromText(k.text);
    EXPECT_EQ(c.enabled, k.enabled);
    EXPECT_EQ(c.serverPort, k.port);
    EXPECT_TRUE(c.server.empty());
  }
}

}  // namespace
}  // namespace zf
