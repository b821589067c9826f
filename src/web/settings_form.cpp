/*
 * Turns submitted settings parameters into a map and decides whether they may be saved, cutting
 * the map down to what should be written. formValues builds the map; checkSettings then returns a
 * refusal for the user or removes the keys that must stay as the file holds them. The order inside
 * the check matters: unknown keys and bad characters are refused first, untouched keys are dropped
 * next, and the port, argument and program checks see what is left.
 */
#include "web/settings_form.h"

#include <algorithm>

#include "common/program_check.h"

namespace zf::web {
namespace {

constexpr std::string_view kKeyForbidden = " \t\"'&%#";

// Without the cast to unsigned, UTF-8 bytes from 0x80 up would be negative where char is signed
// and would count as control bytes.
bool hasControlBytes(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char c) { return uint8_t(c) < 0x20 || uint8_t(c) == 0x7F; });
}

}  // namespace

const std::vector<std::string>& editableKeys() {
  static const std::vector<std::string> keys = {
      "zeltkey", "receiver", "host", "path", "procargs", "baudrate", "raw",
      "mpx",     "bs",       "logmode", "logpath", "windowmode", "mlat", "beast-out", "beast-out-port"};
  return keys;
}

bool isProgramReceiver(std::string_view receiver) { return receiver == "dvbt" || receiver == "dvbt-mr"; }

SettingsMap formValues(const std::vector<std::string>& params) {
  SettingsMap out;
  for (const std::string& p : params) {
    // The split is at the first '=', so a value may hold more of them: "a=b=c" stores "b=c" under
    // "a".
    size_t eq = p.find('=');
    if (eq == std::string::npos) continue;
    std::string key = p.substr(0, eq);
    if (key == kTokenParam) continue;
    out[key] = p.substr(eq + 1);
  }
  return out;
}

std::optional<std::string> checkSettings(SettingsMap& form, const SaveContext& context) {
  const std::vector<std::string>& keys = editableKeys();
  for (const auto& [key, value] : form) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return "The setting \"" + key + "\" cannot be changed here.";
    }
    if (hasControlBytes(value)) return "The value of " + key + " holds a control character.";
    if (value.find('"') != std::string::npos && value.find('\'') != std::string::npos) {
      return "The value of " + key + " holds both kinds of quotes.";
    }
  }
  auto valueIn = [](const SettingsMap& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };

  if (auto it = form.find("zeltkey"); it != form.end()) {
    const std::string& key = it->second;
    // A form sent back unedited carries the mask in place of the key, and storing that would
    // destroy the real key.
    auto masked = [&](const std::string& k) {
      return !k.empty() && context.maskKey && key == context.maskKey(k);
    };
    if (key.empty() || masked(valueIn(context.file, "zeltkey")) || masked(valueIn(context.loaded, "zeltkey"))) {
      form.erase(it);  // the key stays as the file holds it
    } else if (key.size() != kSharingKeyLength || key.find_first_of(kKeyForbidden) != std::string::npos) {
      return "The sharing key must have exactly 16 characters, without blanks, quotes, &, % or #.";
    }
  }

  // What the owner changed in the file by hand since start-up wins over a
  // form that still carries the start-up value.
  for (auto it = form.begin(); it != form.end();) {
    // With baudrate 115200 at start-up and 921600 in the file now, a form value of 115200 is
    // dropped, while 57600 is kept and replaces the file's value.
    const std::string base = valueIn(context.loaded, it->first);
    if (it->second == base && valueIn(context.file, it->first) != base) {
      it = form.erase(it);
    } else {
      ++it;
    }
  }

  if (auto it = form.find("beast-out-port"); it != form.end() && !it->second.empty()) {
    const std::string& v = it->second;
    // The five-digit limit keeps std::stol within range, so it cannot throw: "123456" becomes 0
    // and "99999" is parsed, and both fail the range test below.
    const bool digits = v.size() <= 5 && v.find_first_not_of("0123456789") == std::string::npos;
    const long port = digits ? std::stol(v) : 0;
    if (port < 1 || port > 65535) return "The Beast output port must be a number from 1 to 65535.";
  }

  if (auto it = form.find("procargs"); it != form.end() && it->second != valueIn(context.file, "procargs")) {
    if (std::optional<std::string> why = decoderArgumentsRefusal(it->second)) {
      return "Process arguments refused: " + *why + ".";
    }
  }

  // The program a DVB-T receiver would run after this save, checked when
  // the save changes the receiver or the program.
  const std::string fileReceiver = valueIn(context.file, "receiver");
  const std::string filePath = valueIn(context.file, "path");
  // A key missing from the form falls back to the file, so changing just the receiver to "dvbt"
  // still has the file's existing path checked.
  const std::string receiver = form.count("receiver") ? form["receiver"] : fileReceiver;
  const std::string path = form.count("path") ? form["path"] : filePath;
  if (isProgramReceiver(receiver) && !path.empty() && (receiver != fileReceiver || path != filePath)) {
    // Without a check function the program is refused, not let through.
    std::optional<std::string> why =
        context.programRefusal ? context.programRefusal(path) : std::optional<std::string>("no check");
    if (why) return "The program " + path + " cannot be set here: " + *why + ".";
  }

  // Added last because this key is not in editableKeys and the first loop would refuse it. If mlat
  // was dropped above, this key is not written either.
  if (auto it = form.find("mlat"); it != form.end()) {
    form["mlat-without-gps"] = context.gpsPresent ? "no" : it->second;
  }
  return std::nullopt;
}

}  // namespace zf::web
