// The built-in pages, scripts and the jQuery library, embedded into the
// binary at build time (assets/ and Debian's libjs-jquery).
#pragma once

#include <string_view>

namespace zf::web::assets {

extern const std::string_view kStatusPage;    // index.html
extern const std::string_view kSettingsPage;  // settings.html
extern const std::string_view kRestartPage;   // restart.html
extern const std::string_view kShutdownPage;  // shutdown.html
extern const std::string_view kTrackedPage;   // tracked.html
extern const std::string_view kCommonJs;      // zelt-common.js
extern const std::string_view kStatusJs;      // zelt-status.js
extern const std::string_view kSettingsJs;    // zelt-settings.js
extern const std::string_view kRestartJs;     // zelt-restart.js
extern const std::string_view kShutdownJs;    // zelt-shutdown.js
extern const std::string_view kTrackedJs;     // zelt-tracked.js
extern const std::string_view kJquery;        // jquery.js

// The style sheet, exactly these 93 bytes.
inline constexpr std::string_view kStyleSheet =
    "td.comment {\n\tfont-style:italic;\n\tcolor: #999;\n}\n\nbody {\n\tfont-family: Verdana, sans-serif;\n}";
static_assert(kStyleSheet.size() == 93);

}  // namespace zf::web::assets
