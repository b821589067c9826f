// The sign-up and reconfigure wizard: a console dialogue that registers a
// station with the service (or attaches an existing sharing key), records
// the antenna position, lets the owner choose the receiver and the local
// feeds, and saves the result as the station's configuration.
//
// The wizard knows its surroundings only through what it is handed: the
// terminal (two streams), the service's self-service endpoint, the
// configuration writer and a few probes of the system. Tests script all of
// them; the station wires the real ones (frame/wizard_settings.cpp).
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace zf::wizard {

// Results: the dialogue reached the saving step and the file was written;
// an error, an interruption, a refused key, a failed save; the owner
// aborted.
inline constexpr int kWizardDone = 0;
inline constexpr int kWizardFailed = -1;
inline constexpr int kWizardAborted = -2;

struct WizardSettings {
  bool reconfigure = false;
  std::string configPath;   // shown, and checked before the dialogue starts
  std::string serviceHost;  // the self-service host (for the key-retrieval page)
  std::string currentKey;   // the configured sharing key (kept by reconfigure)
  bool currentMlat = false;  // the configured mlat option is "yes"
  bool gpsPresent = false;   // the station has a GPS receiver
  bool piawareInstalled = false;
  bool webPasswordSet = false;  // the web interface has a password now
  unsigned webPort = 8754;      // the web interface's port, as the owner is told
};

// The key under which the wizard saves a new web interface password.
inline constexpr const char* kWebPasswordKey = "httpd-password";

// The service's self-service endpoint: one GET of a path with its query;
// the body of a 200 answer, or "" when there was none.
class SelfService {
 public:
  virtual ~SelfService() = default;
  virtual std::string get(const std::string& pathAndQuery) = 0;
};

using ConfigValues = std::map<std::string, std::string>;
// Saves the values into the configuration file (an empty value removes its
// key; keys not among the values stay as the file holds them); false when
// it failed.
using ConfigSaver = std::function<bool(const ConfigValues&)>;

// The parts of the system the dialogue asks about.
struct SystemProbe {
  // Runs a command and reads its output as a decimal number (0: none).
  std::function<long(const std::string& command)> commandNumber;
  // Runs a command and returns its first output line.
  std::function<std::string(const std::string& command)> commandLine;
  std::function<bool(const std::string& path)> exists;
  // The name resolves to a usable IPv4 address.
  std::function<bool(const std::string& host)> resolves;
  // Why a found decoder program may not be used (nothing: it may).
  std::function<std::optional<std::string>(const std::string& path)> programRefusal;
  // The file exists but write access is refused (EACCES).
  std::function<bool(const std::string& path)> notWritable;
  // The process-wide running flag (cleared by an interrupt).
  std::function<bool()> running;

  // The real system: pgrep and which through the shell, access(), the
  // station's resolver, the running flag.
  static SystemProbe system();
};

struct Terminal {
  FILE* in = stdin;
  FILE* out = stdout;
};

// Runs the dialogue; returns kWizardDone, kWizardFailed or kWizardAborted.
int runWizard(const WizardSettings& settings, const Terminal& terminal, SelfService& service,
              const ConfigSaver& save, const SystemProbe& probe);

// A sharing key the wizard accepts and saves: exactly 16 characters, none
// of them a blank, a control character, a quote, '&', '%' or '#'.
bool usableSharingKey(const std::string& key);

}  // namespace zf::wizard
