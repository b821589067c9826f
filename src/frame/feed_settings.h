// The feed configuration's settings from the option store, the
// environment and the receiver set-up.
#pragma once

#include <functional>
#include <string>

#include "feed/feed_config.h"

namespace zf {

struct StationSetup;

// Environment variables that send the configuration request elsewhere
// (the Host header keeps the configured host name).
inline constexpr const char* kEnvAuthIp = "ZELTAUTHIP";
inline constexpr const char* kEnvAuthPort = "ZELTAUTHPORT";

// getenv by default; tests pass their own.
using EnvLookup = std::function<const char*(const char* name)>;

FeedConfigSettings feedConfigSettingsFromOptions(const StationSetup& setup, bool piawareInstalled,
                                                 const EnvLookup& env = {});

}  // namespace zf
