// The live aircraft files of the web interface ("flights.js", "flights.json"),
// published by whoever builds the aircraft list. The web server installs
// itself as the sink when it starts, so the producers (the feed producer, the
// master's aircraft JSON writer) need not know it.
#pragma once

#include <functional>
#include <string_view>

namespace zf {

inline constexpr const char* kWebFlightsJs = "flights.js";
inline constexpr const char* kWebFlightsJson = "flights.json";
inline constexpr const char* kWebFlightsJsEmpty = "zelt_callback({});";
inline constexpr const char* kWebFlightsJsonEmpty = "{}";
// The JSONP wrapper around the bare object.
inline constexpr std::string_view kJsonpOpen = "zelt_callback(";
inline constexpr std::string_view kJsonpClose = ");";

using WebFileSink = std::function<void(std::string_view name, std::string_view content)>;

// Installs the sink (an empty function removes it). Safe from any thread;
// the sink is called under a lock, so it may be removed while producers run.
void setWebFileSink(WebFileSink sink);

// The feed producer's document "zelt_callback({...});": stored whole as
// "flights.js" and without the wrapper as "flights.json". A text without the
// wrapper is not published. False when nothing was stored.
bool publishWebJson(std::string_view text);

// The master's aircraft document, the same form: published only while the
// feed producer has not published for kFeedCopiesHoldSeconds, so the web
// copies show the tracked aircraft also when the feed is not running.
inline constexpr int kFeedCopiesHoldSeconds = 20;
bool publishMasterWebJson(std::string_view text);

// Any other live file of the web interface (name: the request path without
// its leading '/'). False when no web server takes it.
bool publishWebFile(std::string_view name, std::string_view content);

// Tests: forget when the feed producer last published.
void resetWebJsonSources();

}  // namespace zf
