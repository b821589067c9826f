// The process-wide option store: command line (--key=value, bare --key)
// over the configuration file (key="value" lines). Filled once by lc_init
// before any worker thread starts, read-only afterwards (no lock).
//
// Every key the station reads is a row of the option table
// (frame/option_table.inc): key, kind, default, meaning. lc_arg(key)
// without a default takes the table's default.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zf {

enum class OptionKind {
  Value,      // read with lc_arg
  Flag,       // lc_has on the command line only
  FlagFile,   // lc_has on the command line and in the file
  YesNo,      // value compared with the exact text "yes"
  FlagValue,  // a flag, then a value (--write-pid or --write-pid=/path)
  Hidden,     // test or diagnostic setting, not shown to owners
};

struct OptionSpec {
  const char* key;
  OptionKind kind;
  const char* def;          // null: no default ("none")
  const char* defaultFrom;  // null, or a key whose value is the default
  const char* meaning;
};

// The option table, in table order, and a lookup (null for unknown keys).
const OptionSpec* optionTable(size_t* count);
const OptionSpec* findOption(std::string_view key);

// The option list of --help: one line per key (hidden ones left out) with
// its syntax, meaning and default, in table order, under a heading.
std::string optionHelpText();
// Pieces of one line: "--key=VALUE", "--key=yes|no", "--key[=VALUE]" or
// "--key"; and "default: ...", "no default" or "command line only".
std::string optionSyntax(const OptionSpec& o);
std::string optionDefaultText(const OptionSpec& o);

using ConfigMap = std::map<std::string, std::string>;

// Saves the command line (not copied), reads `config-file` (default
// `defaultPath`). Returns read_config's result (true when there was no
// file to read because config-file is empty; false without a message when
// the file does not exist).
bool lc_init(char** argv, int argc, const char* defaultPath);
// Parses a configuration file into `map`. False when it cannot be opened
// (message "libcommon read_config failed - <path>" on standard error).
bool read_config(ConfigMap& map, const char* path);
// Parses configuration text (the same rules; for tests and the settings page).
void parse_config_text(ConfigMap& map, std::string_view text);

// Value of `key`: command line (unless fileOnly), then file, then `def`.
// The text lives as long as the option store (the process).
const char* lc_arg(std::string_view key, const char* def, bool warnIfNull = false,
                   bool fileOnly = false);
// The same with the table's default.
const char* lc_arg(std::string_view key);
// --key or --key=... on the command line; with alsoFile also a file key.
bool lc_has(std::string_view key, bool alsoFile = false);
// argv[index], or `def` past the end.
const char* lc_argv(int index, const char* def = "");
int lc_argc();

// Conveniences over lc_arg with the table's default.
std::string lc_string(std::string_view key);         // none gives ""
bool lc_yes(std::string_view key);                   // value == "yes"
bool lc_yes(std::string_view key, const char* def);  // with a call-site default
long lc_long(std::string_view key, long def = 0);    // strtol base 10
// The value as a TCP/UDP port; a value that is no port (1..65535) gives the
// table's default, with a warning line.
uint16_t lc_port(std::string_view key);

// The loaded configuration map (file values only).
const ConfigMap& lc_config();

// Checks the configuration file (configPath()): true if it exists.
// Sets the writable flag (the file and its directory may be written); may
// warn, and may end the process with 255.
bool checkConfigFile(bool warnIfMissing, bool exitIfUnwritable, bool requireWritable);
bool configWritable();
// `config-file`, else lc_init's default path.
std::string configPath();
// The default configuration file: `preferred` where its directory exists
// (the package makes it), else `older` (a station set up by hand).
std::string pickConfigPath(const std::string& preferred, const std::string& older);

// Saves `values` into the configuration file: each key of `values` is set
// to its value (an empty value removes the key), in the place of its line
// when the file has one, else added at the end; every other line of the
// file as it is now (other keys, comments, their order) stays as it is.
// The file is replaced atomically (a new file beside it, flushed, renamed
// over it) with its mode and owner, or mode 0600 when it is new. 0 on
// success; -1 when it cannot be read or replaced, or a key or value cannot
// be written so that it reads back the same (a control byte, DEL, or both
// quote kinds): then the file is left as it was and the reason is stored
// in `error`, or printed (a "[main][e]Configuration not saved: " line)
// when `error` is null.
int saveConfig(const ConfigMap& values, std::string* error = nullptr);
// The text saveConfig writes: `old` with `values` merged in as above.
std::string mergeConfigText(std::string_view old, const ConfigMap& values);
// The keys a save writes from its values, and the kept keys (not edited).
std::vector<std::string> configSavedKeys();
std::vector<std::string> configKeptKeys();

// Tests: forget the command line and the file.
void lc_reset();

}  // namespace zf
