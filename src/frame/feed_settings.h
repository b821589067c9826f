// The feed's settings from the option store.
#pragma once

#include "feed/feed_connection.h"
#include "feed/feed_thread.h"

namespace zf {

// self-kill, debug-file-descs and the HTTP data sink's host and port.
FeedConnectionSettings feedConnectionSettingsFromOptions();
// debug=yes (no server rotation) and the connection's settings; the
// configuration and the start hooks are the station's.
FeedThreadSettings feedThreadSettingsFromOptions();

}  // namespace zf
