#include "frame/options.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/util.h"

namespace zf {
namespace {

// Each row of the included table expands through one of the two macros. A ZF_OPTION row carries a
// fixed default; a ZF_OPTION_FROM row leaves def null and names another key instead, so code that
// reads def has to look at defaultFrom first.
constexpr OptionSpec kTable[] = {
#define ZF_OPTION(key, kind, def, meaning) {key, OptionKind::kind, def, nullptr, meaning},
#define ZF_OPTION_FROM(key, kind, from, meaning) {key, OptionKind::kind, nullptr, from, meaning},
#include "frame/option_table.inc"
#undef ZF_OPTION
#undef ZF_OPTION_FROM
};

constexpr const char* kDefaultConfigPath = "/etc/zeltfeed/zeltfeed.ini";
// A configuration file is a few hundred bytes; anything past these limits
// is not a configuration file and is not read further.
constexpr size_t kMaxConfigBytes = 1u << 20;
constexpr size_t kMaxLineBytes = 16u << 10;
// Bytes of a bad line that are echoed in a message.
constexpr size_t kMaxShownLine = 200;

// The keys the settings page and the wizard write (the configuration JSON
// lists them; a save adds new ones to the file in this order).
constexpr const char* kSavedKeys[] = {"receiver", "zeltkey", "host", "path", "bs", "raw",
                                      "baudrate", "logmode", "procargs", "windowmode",
                                      "logpath", "autostart", "gt", "mpx", "mlat",
                                      "mlat-without-gps", "beast-out", "beast-out-port"};
constexpr const char* kLogNotSaved = "[main][e]Configuration not saved: ";
constexpr const char* kErrValueControl = "holds a line break or another control character";
constexpr const char* kErrValueQuotes = "holds both a double and a single quote";
// Keys the settings page shows but does not edit.
constexpr const char* kKeptKeys[] = {"httpd", "bind-interface", "net-host", "net-port",
                                     "log-base", "log-rotate", "dns-mode"};

char** g_argv = nullptr;
int g_argc = 0;
ConfigMap g_map;
bool g_writable = false;
std::string g_defaultConfig;  // lc_init's default path

// Guards g_warnedUnknown, which a plain lookup can change, so even reading an option from several
// threads needs it.
std::mutex g_warnMutex;
std::set<std::string> g_warnedUnknown;

std::string shownLine(std::string_view line) {
  std::string s(line.substr(0, kMaxShownLine));
  if (line.size() > kMaxShownLine) s += "...";
  return s;
}

// Only the first '=' splits the line, so a value may contain more of them. The key is taken
// exactly as written: "raw = yes" stores the key "raw " with its space, which a lookup of "raw"
// does not find.
void parseLine(ConfigMap& map, std::string_view line) {
  if (line.empty() || line[0] == '#') return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    std::fprintf(stderr, "libcommon read_config invalid line - %s\n", shownLine(line).c_str());
    return;
  }
  std::string key(line.substr(0, eq));
  std::string_view rest = line.substr(eq + 1);
  size_t i = 0;
  while (i < rest.size() && uint8_t(rest[i]) <= 32) ++i;
  std::string value;
  // A quoted value runs to the next quote of the same kind, so it may hold spaces, ';' and the
  // other quote. Without a closing quote the rest of the line is the value.
  if (i < rest.size() && (rest[i] == '"' || rest[i] == '\'')) {
    char quote = rest[i++];
    size_t end = rest.find(quote, i);
    value.assign(rest.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
  } else {
    // An unquoted value ends at the first blank, control byte or ';': raw=yes;note gives "yes".
    size_t j = i;
    while (j < rest.size() && uint8_t(rest[j]) > 32 && rest[j] != ';') ++j;
    value.assign(rest.substr(i, j - i));
  }
  map.emplace(std::move(key), std::move(value));  // the first occurrence stays
}

// What follows "--key" in arg, or null when arg does not start so.
const char* afterOptionKey(const char* arg, std::string_view key) {
  if (arg == nullptr || arg[0] != '-' || arg[1] != '-') return nullptr;
  const char* p = arg + 2;
  if (std::strncmp(p, key.data(), key.size()) != 0 || std::memchr(p, '\0', key.size()) != nullptr) {
    return nullptr;
  }
  return p + key.size();
}

// The '=' must follow the key at once. For the key "raw", "--raw-port=1" leaves "-port=1" and does
// not match, and a bare "--raw" carries no value, so lc_arg looks further.
bool argMatchesValue(const char* arg, std::string_view key, const char** value) {
  const char* rest = afterOptionKey(arg, key);
  if (rest == nullptr || *rest != '=') return false;
  *value = rest + 1;
  return true;
}

bool argMatchesFlag(const char* arg, std::string_view key) {
  const char* rest = afterOptionKey(arg, key);
  return rest != nullptr && (*rest == '\0' || *rest == '=');
}

// The directory whose permissions decide whether the file can be created: "/etc/zeltfeed.ini"
// gives "/etc", "/zeltfeed.ini" gives "/", and a bare name gives ".".
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Values go into key="value" lines. A value holding a double quote is
// written in single quotes, which the reader takes as well.
std::string configLine(const std::string& key, const std::string& v) {
  // Right only for values that passed unwritableValue, since nothing is escaped here: a"b becomes
  // key='a"b'.
  char quote = v.find('"') != std::string::npos ? '\'' : '"';
  return key + "=" + quote + v + quote + "\r\n";
}

// Why a value cannot be written so that it reads back the same, or null. A
// line break would start a new line (and could plant keys), other control
// bytes and DEL do not survive the reader's rules, and a value with both
// quote kinds has no quoting the reader understands.
const char* unwritableValue(const std::string& v) {
  for (char c : v) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would otherwise
    // be negative and be refused as control bytes.
    if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) return kErrValueControl;
  }
  if (v.find('"') != std::string::npos && v.find('\'') != std::string::npos)
    return kErrValueQuotes;
  return nullptr;
}

}  // namespace

const OptionSpec* optionTable(size_t* count) {
  if (count) *count = sizeof kTable / sizeof kTable[0];
  return kTable;
}

const OptionSpec* findOption(std::string_view key) {
  for (const OptionSpec& o : kTable) {
    if (key == o.key) return &o;
  }
  return nullptr;
}

namespace {

constexpr const char* kHelpHeading =
    "\nOptions (--key=value on the command line, key=\"value\" in the configuration file;\n"
    "flags marked \"command line only\" are not read from the file):\n";
// Options shorter than this line up their meanings in one column.
constexpr size_t kHelpSyntaxColumn = 30;

}  // namespace

std::string optionSyntax(const OptionSpec& o) {
  // The key here is the table's own pointer, so the text always shows the spelling that findOption
  // matches.
  std::string s = std::string("--") + o.key;
  switch (o.kind) {
    case OptionKind::Value:
    case OptionKind::FlagFile:
    case OptionKind::Hidden:
      return s + "=VALUE";
    case OptionKind::YesNo:
      return s + "=yes|no";
    case OptionKind::FlagValue:
      return s + "[=VALUE]";
    case OptionKind::Flag:
      return s;
  }
  return s;
}

std::string optionDefaultText(const OptionSpec& o) {
  // The order of the tests counts. A row with defaultFrom has a null def, so testing def first
  // would report "no default" for it.
  if (o.kind == OptionKind::Flag) return "command line only";
  if (o.defaultFrom != nullptr) return std::string("default: the value of ") + o.defaultFrom;
  if (o.def == nullptr) return "no default";
  if (*o.def == '\0') return "default: empty";
  return std::string("default: ") + o.def;
}

std::string optionHelpText() {
  std::string out = kHelpHeading;
  for (const OptionSpec& o : kTable) {
    if (o.kind == OptionKind::Hidden) continue;
    std::string line = "  " + optionSyntax(o);
    // Pads to column 30: a line of 13 characters gets 17 spaces. One of 30 or more gets two
    // spaces, so its meaning never touches the syntax.
    line += line.size() < kHelpSyntaxColumn ? std::string(kHelpSyntaxColumn - line.size(), ' ') : "  ";
    line += o.meaning;
    line += " (" + optionDefaultText(o) + ")\n";
    out += line;
  }
  return out;
}

// Entries are added to what the map already holds, and a key that is present keeps its value.
// Callers that want only this text must pass an empty map.
void parse_config_text(ConfigMap& map, std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    // Moved on before the line is examined, so the continue for an overlong line cannot loop on
    // the same text. A last line without a newline is still parsed.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineBytes) {
      std::fprintf(stderr, "libcommon read_config invalid line - %s\n", shownLine(line).c_str());
      continue;
    }
    parseLine(map, line);
  }
}

bool read_config(ConfigMap& map, const char* path) {
  // O_NONBLOCK keeps the open from hanging when the path names a FIFO without a writer; the
  // regular-file test below then refuses it.
  int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    std::fprintf(stderr, "libcommon read_config failed - %s\n", path ? path : "(null)");
    return false;
  }
  std::string text;
  char buf[4096];
  bool tooLong = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop just as the end of file does, and what was read so far is parsed.
    if (n <= 0) break;
    if (text.size() + size_t(n) > kMaxConfigBytes) {
      tooLong = true;
      break;
    }
    text.append(buf, size_t(n));
  }
  ::close(fd);
  if (tooLong) {
    // Only whole lines of the part read are used.
    auto nl = text.rfind('\n');
    // Cutting back to the last newline keeps a value split by the limit from being taken as
    // complete. With no newline at all nothing is left to parse.
    text.resize(nl == std::string::npos ? 0 : nl + 1);
    std::fprintf(stderr, "libcommon read_config file too large, rest ignored - %s\n", path);
  }
  parse_config_text(map, text);
  return true;
}

bool lc_init(char** argv, int argc, const char* defaultPath) {
  g_argv = argv;
  g_argc = argc;
  g_map.clear();
  g_defaultConfig = defaultPath ? defaultPath : "";
  const char* path = lc_arg("config-file", defaultPath ? defaultPath : kDefaultConfigPath);
  if (path == nullptr || *path == '\0') return true;
  // No file at all is an ordinary state (a new station, --help, --version):
  // the start-up's file check says so where it matters. A file that is
  // there but cannot be read is reported by read_config.
  struct stat st{};
  if (::stat(path, &st) != 0 && errno == ENOENT) return false;
  return read_config(g_map, path);
}

void lc_reset() {
  g_argv = nullptr;
  g_argc = 0;
  g_map.clear();
  g_writable = false;
  g_defaultConfig.clear();
}

// The first match on the command line wins, as the first occurrence does in the file. An empty
// value counts as found: "--host=" returns "" and hides both the file and def.
const char* lc_arg(std::string_view key, const char* def, bool warnIfNull, bool fileOnly) {
  const char* result = nullptr;
  bool found = false;
  if (!fileOnly) {
    // Starts at 1 to pass over the program name. After lc_reset g_argc is 0, so the null g_argv is
    // not touched.
    for (int i = 1; i < g_argc && !found; ++i) found = argMatchesValue(g_argv[i], key, &result);
  }
  if (!found) {
    auto it = g_map.find(std::string(key));
    if (it != g_map.end()) {
      result = it->second.c_str();
      found = true;
    }
  }
  if (!found) result = def;
  if (result == nullptr && warnIfNull) {
    std::printf("[i]lc_arg() - returning default NULL for '%.*s'\n", int(key.size()), key.data());
  }
  return result;
}

const char* lc_arg(std::string_view key) {
  const OptionSpec* o = findOption(key);
  if (o == nullptr) {
    std::lock_guard<std::mutex> g(g_warnMutex);
    // emplace reports whether the key was new, which limits the warning to one per key.
    if (g_warnedUnknown.emplace(key).second) {
      std::fprintf(stderr, "[main][w]Option '%.*s' is not in the option table\n", int(key.size()),
                   key.data());
    }
    // Called with g_warnMutex still held; this overload takes no lock, so it cannot deadlock.
    return lc_arg(key, nullptr);
  }
  // The other key is resolved in full, with its own command line, file and default. Rows that name
  // each other in a circle would recurse without end.
  const char* def = o->defaultFrom ? lc_arg(o->defaultFrom) : o->def;
  return lc_arg(key, def);
}

// Tests presence and not meaning: "--key=no" and, with alsoFile, a file line with an empty value
// both count as set.
bool lc_has(std::string_view key, bool alsoFile) {
  for (int i = 1; i < g_argc; ++i) {
    if (argMatchesFlag(g_argv[i], key)) return true;
  }
  return alsoFile && g_map.count(std::string(key)) > 0;
}

const char* lc_argv(int index, const char* def) {
  return index >= 0 && index < g_argc && g_argv ? g_argv[index] : def;
}

int lc_argc() { return g_argc; }

std::string lc_string(std::string_view key) {
  const char* v = lc_arg(key);
  return v ? v : "";
}

// The comparison is exact, so "Yes", "1" and "true" all count as no.
bool lc_yes(std::string_view key) {
  const char* v = lc_arg(key);
  return v && std::strcmp(v, "yes") == 0;
}

bool lc_yes(std::string_view key, const char* def) {
  const char* v = lc_arg(key, def);
  return v && std::strcmp(v, "yes") == 0;
}

uint16_t lc_port(std::string_view key) {
  const OptionSpec* option = findOption(key);
  // A key with no fixed default falls back to port 0.
  const char* def = option != nullptr && option->def != nullptr ? option->def : "0";
  const char* v = lc_arg(key, def);
  char* end = nullptr;
  long p = v != nullptr ? std::strtol(v, &end, 10) : 0;
  // end != v rejects empty text and the test of *end rejects trailing characters: "80x" stops at
  // 'x' and gives the default, as do 0 and 65536.
  if (v != nullptr && end != v && *end == '\0' && p >= 1 && p <= 65535) return uint16_t(p);
  std::printf("[main][w]Invalid port %.*s=%s, using %s\n", int(key.size()), key.data(), v ? v : "", def);
  return uint16_t(std::strtol(def, nullptr, 10));
}

// def applies only when neither the owner nor the table gives a value. Text that does not start
// with a number gives 0, not def.
long lc_long(std::string_view key, long def) {
  const char* v = lc_arg(key);
  if (v == nullptr) return def;
  return std::strtol(v, nullptr, 10);
}

const ConfigMap& lc_config() { return g_map; }

std::string configPath() {
  const char* p = lc_arg("config-file", g_defaultConfig.empty() ? kDefaultConfigPath : g_defaultConfig.c_str());
  return p ? p : kDefaultConfigPath;
}

std::string pickConfigPath(const std::string& preferred, const std::string& older) {
  struct stat st{};
  if (stat(directoryOf(preferred).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return preferred;
  return older;
}

bool checkConfigFile(bool warnIfMissing, bool exitIfUnwritable, bool requireWritable) {
  std::string path = configPath();
  if (access(path.c_str(), F_OK) == 0) {
    // A save replaces the file by a new one beside it (of a link: beside
    // the file it names), so it needs the directory as well.
    char real[PATH_MAX];
    std::string file = realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
    g_writable = access(file.c_str(), W_OK) == 0 && access(directoryOf(file).c_str(), W_OK | X_OK) == 0;
    return true;
  }
  g_writable = access(directoryOf(path).c_str(), W_OK | X_OK) == 0;
  if (warnIfMissing) std::printf("[main][w]Config file %s does not exist!\n", path.c_str());
  if (requireWritable && !g_writable) {
    std::printf("[main][w]Config file %s cannot be created or updated!\n", path.c_str());
    if (exitIfUnwritable) {
      std::fflush(stdout);
      std::exit(255);
    }
  }
  return false;
}

bool configWritable() { return g_writable; }

std::vector<std::string> configSavedKeys() { return {std::begin(kSavedKeys), std::end(kSavedKeys)}; }
std::vector<std::string> configKeptKeys() { return {std::begin(kKeptKeys), std::end(kKeptKeys)}; }

namespace {

// One line of the file as it stands: its text without the line end, the
// line end itself, and the key it sets ("" for comments, blank and
// invalid lines, which a save keeps as they are).
struct FileLine {
  std::string_view text;
  std::string_view end;
  std::string key;
};

std::vector<FileLine> fileLines(std::string_view text) {
  std::vector<FileLine> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    FileLine l;
    size_t stop = nl == std::string_view::npos ? text.size() : nl;
    l.text = text.substr(pos, stop - pos);
    l.end = nl == std::string_view::npos ? std::string_view() : text.substr(stop, 1);
    if (!l.text.empty() && l.text.back() == '\r') {
      l.text.remove_suffix(1);
      l.end = text.substr(stop - 1, l.end.size() + 1);
    }
    if (!l.text.empty() && l.text[0] != '#') {
      size_t eq = l.text.find('=');
      if (eq != std::string_view::npos && eq > 0) l.key = std::string(l.text.substr(0, eq));
    }
    out.push_back(l);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return out;
}

// Why a key cannot be written as one, or null.
const char* unwritableKey(const std::string& k) {
  if (k.empty() || k[0] == '#' || k.find('=') != std::string::npos) return "is not a key";
  return unwritableValue(k) ? kErrValueControl : nullptr;
}

std::string errnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Reads the whole file at `path` (which must be a regular file) into
// `text`; an absent file reads as empty.
bool readWholeFile(const std::string& path, std::string& text, struct stat& st, bool& exists,
                   std::string& why) {
  text.clear();
  exists = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    why = errnoText("cannot read " + path, errno);
    return false;
  }
  exists = true;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) why = path + " is not a regular file";
  char buf[4096];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = errnoText("cannot read " + path, errno);
      ok = false;
    }
    if (n <= 0) break;
    if (text.size() + size_t(n) > kMaxConfigBytes) {
      why = path + " is larger than a configuration file can be";
      ok = false;
      break;
    }
    text.append(buf, size_t(n));
  }
  ::close(fd);
  return ok;
}

// The file a save replaces: the configured path, or the file a symbolic
// link there names. A link is followed only when it belongs to this user or
// to root: another user could point it at any file this process may write.
bool saveTarget(std::string& path, std::string& why) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    why = path + " is a symbolic link of another user";
    return false;
  }
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) {
    why = errnoText("cannot follow " + path, errno);
    return false;
  }
  path = real;
  return true;
}

// Puts `content` into a new file beside `path` and renames it over `path`:
// a reader, a power cut or a full disk never leaves half a configuration.
// The new file gets `mode` and, where this process may give it, the owner
// of the file it replaces.
bool replaceConfigFile(const std::string& path, const std::string& content, mode_t mode,
                       const struct stat* old, std::string& why) {
  std::string dir = directoryOf(path);
  std::string pattern = path + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    why = errnoText("cannot create a temporary file in " + dir, errno);
    return false;
  }
  bool ok = fchmod(fd, mode) == 0;
  if (!ok) why = errnoText("cannot set the mode of the new file", errno);
  // Root saving the station user's file leaves it the station's, and a new
  // file in the station's directory is the station's too; anyone else
  // keeps what the system allows.
  struct stat dirSt{};
  if (ok && old == nullptr && geteuid() == 0 && stat(dir.c_str(), &dirSt) == 0 && dirSt.st_uid != 0) {
    old = &dirSt;
  }
  if (ok && old != nullptr && (old->st_uid != geteuid() || old->st_gid != getegid())) {
    if (fchown(fd, old->st_uid, old->st_gid) != 0 && geteuid() == 0) {
      ok = false;
      why = errnoText("cannot give the new file its owner", errno);
    }
  }
  size_t done = 0;
  while (ok && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      why = errnoText("cannot write the new file", n < 0 ? errno : ENOSPC);
      break;
    }
    done += size_t(n);
  }
  if (ok && fsync(fd) != 0) {
    ok = false;
    why = errnoText("cannot flush the new file", errno);
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    why = errnoText("cannot write the new file", errno);
  }
  if (ok && rename(name.data(), path.c_str()) != 0) {
    ok = false;
    why = errnoText("cannot replace " + path, errno);
  }
  if (!ok) {
    ::unlink(name.data());
    return false;
  }
  // The rename itself reaches the disk with the directory.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace

std::string mergeConfigText(std::string_view old, const ConfigMap& values) {
  std::string out;
  std::set<std::string> written;
  for (const FileLine& l : fileLines(old)) {
    auto it = l.key.empty() ? values.end() : values.find(l.key);
    if (it == values.end()) {
      out.append(l.text).append(l.end);
      continue;
    }
    // The first line of an owned key takes the new value in its place;
    // later lines of it (which a reader ignores) go, so that removing it
    // does not bring one of them to life.
    if (!it->second.empty() && written.insert(it->first).second) {
      std::string line = configLine(it->first, it->second);
      line.resize(line.size() - 2);  // the line keeps its own end
      out.append(line).append(l.end.empty() ? std::string_view("\r\n") : l.end);
    }
  }
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  auto append = [&](const std::string& k) {
    auto it = values.find(k);
    if (it != values.end() && !it->second.empty() && written.insert(k).second) out += configLine(k, it->second);
  };
  for (const char* k : kSavedKeys) append(k);
  for (const auto& kv : values) append(kv.first);
  return out;
}

int saveConfig(const ConfigMap& values, std::string* error) {
  auto refuse = [&](const std::string& why) {
    if (error) {
      *error = why;
    } else {
      std::printf("%s%s\n", kLogNotSaved, why.c_str());
    }
    return -1;
  };
  // Every key and value is checked before anything is written: a refused
  // save leaves the old file as it was.
  for (const auto& [k, v] : values) {
    if (const char* why = unwritableKey(k)) return refuse("the key " + shownLine(k) + " " + why);
    if (const char* why = unwritableValue(v)) return refuse("the value of " + k + " " + why);
  }
  std::string path = configPath();
  std::string why;
  if (!saveTarget(path, why)) return refuse(why);
  // The values go into the file as it is now, not as it was at start-up:
  // whatever the owner changed by hand since stays.
  std::string old;
  struct stat st{};
  bool exists = false;
  if (!readWholeFile(path, old, st, exists, why)) return refuse(why);
  mode_t mode = exists ? (st.st_mode & 07777) : 0600;
  if (!replaceConfigFile(path, mergeConfigText(old, values), mode, exists ? &st : nullptr, why)) {
    return refuse(why);
  }
  return 0;
}

}  // namespace zf
