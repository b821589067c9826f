// The settings page's form: which keys it edits and the checks a save must
// pass before anything is written. Pure functions, so the rules are tested
// as tables.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zf::web {

using SettingsMap = std::map<std::string, std::string>;

// The keys the settings page edits (mlat-without-gps follows mlat).
const std::vector<std::string>& editableKeys();

inline constexpr size_t kSharingKeyLength = 16;
// The parameter of the command paths that carries the page token.
inline constexpr const char* kTokenParam = "token";

// The form parameters ("name=value" texts, decoded once) as a map: texts
// without '=' and the token are skipped; a later duplicate replaces an
// earlier value.
SettingsMap formValues(const std::vector<std::string>& params);

// What a save needs to know of the station.
struct SaveContext {
  std::string currentKey;      // the configured sharing key ("" when none)
  std::string maskedKey;       // as the pages show it
  std::string currentReceiver; // receiver when the form has none
  // Whether a program path (as the set-up would resolve it) is an existing
  // executable file.
  std::function<bool(const std::string& path)> isExecutable;
  bool gpsPresent = false;  // the station has a GPS receiver
};

// Checks the form; returns the reason when it is refused. On success
// `form` holds what to store: an empty or still-masked key becomes the
// current key, and mlat-without-gps follows mlat on a station without GPS
// (with GPS it stays "no": MLAT then takes the GPS position and time).
std::optional<std::string> checkSettings(SettingsMap& form, const SaveContext& context);

// Receivers that run a program named by `path`.
bool isProgramReceiver(std::string_view receiver);

}  // namespace zf::web
