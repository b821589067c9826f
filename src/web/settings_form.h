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
  SettingsMap loaded;  // the configuration as read at start-up
  SettingsMap file;    // a fresh read of the configuration file
  // The sharing key as the pages show it.
  std::function<std::string(const std::string& key)> maskKey;
  // Why a program path (as the set-up would resolve it) may not be set as
  // the decoder program, or nothing when it may.
  std::function<std::optional<std::string>(const std::string& path)> programRefusal;
  bool gpsPresent = false;  // the station has a GPS receiver
};

// Checks the form; returns the reason when it is refused. On success
// `form` holds the keys the save owns, with what to store (an empty value
// removes the key): a key whose form value is still the one the station
// started with, while the file now holds another (edited by hand since
// start-up), is left to the file, as is an empty or still-masked key; and
// mlat-without-gps follows mlat on a station without GPS (with GPS it stays
// "no": MLAT then takes the GPS position and time). A decoder program or
// arguments the save would change must pass the program rules; what the
// file already holds (written there by hand) is not checked again.
std::optional<std::string> checkSettings(SettingsMap& form, const SaveContext& context);

// Receivers that run a program named by `path`.
bool isProgramReceiver(std::string_view receiver);

}  // namespace zf::web
