#include "frame/feed_settings.h"

#include "frame/options.h"

namespace zf {

FeedConnectionSettings feedConnectionSettingsFromOptions() {
  FeedConnectionSettings s;
  s.selfKill = lc_yes("self-kill");
  s.debugFileDescs = lc_yes("debug-file-descs");
  s.httpHost = lc_string("http-sink-host");
  const long port = lc_long("http-sink-port");
  if (port > 0 && port <= 65535) s.httpPort = uint16_t(port);
  return s;
}

FeedThreadSettings feedThreadSettingsFromOptions() {
  FeedThreadSettings s;
  s.debug = lc_string("debug") == "yes";
  s.connection = feedConnectionSettingsFromOptions();
  return s;
}

}  // namespace zf
