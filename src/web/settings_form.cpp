#include "web/settings_form.h"

#include <algorithm>

namespace zf::web {
namespace {

constexpr std::string_view kProcargsAllowed =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ._,:=/+-";
constexpr std::string_view kKeyForbidden = " \t\"'&%#";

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

  if (auto it = form.find("zeltkey"); it != form.end()) {
    std::string& key = it->second;
    if (key.empty() || (!context.maskedKey.empty() && key == context.maskedKey)) {
      key = context.currentKey;
    } else if (key.size() != kSharingKeyLength ||
               key.find_first_of(kKeyForbidden) != std::string::npos) {
      return "The sharing key must have exactly 16 characters, without blanks, quotes, &, % or #.";
    }
  }

  if (auto it = form.find("procargs");
      it != form.end() && it->second.find_first_not_of(kProcargsAllowed) != std::string::npos) {
    return "Process arguments may hold only letters, digits, blanks and . _ , : = / + -";
  }

  if (auto it = form.find("beast-out-port"); it != form.end() && !it->second.empty()) {
    const std::string& v = it->second;
    const bool digits = v.size() <= 5 && v.find_first_not_of("0123456789") == std::string::npos;
    const long port = digits ? std::stol(v) : 0;
    if (port < 1 || port > 65535) return "The Beast output port must be a number from 1 to 65535.";
  }

  std::string receiver = form.count("receiver") ? form["receiver"] : context.currentReceiver;
  if (auto it = form.find("path"); it != form.end() && !it->second.empty() && isProgramReceiver(receiver)) {
    if (!context.isExecutable || !context.isExecutable(it->second)) {
      return "The program " + it->second + " does not exist or cannot be run.";
    }
  }

  if (auto it = form.find("mlat"); it != form.end()) form["mlat-without-gps"] = it->second;
  return std::nullopt;
}

}  // namespace zf::web
