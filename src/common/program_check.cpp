/*
 * Decides whether a decoder program path or an argument string may be accepted, answering with a
 * refusal sentence, or nullopt when no check objects. The program check resolves the path with
 * realpath, tests the file found and the directories above it for owner and write permission, then
 * walks the path as given for symbolic links. The argument check splits on blanks and takes the
 * words in order, carrying from one to the next only whether a value may follow. Both stop at the
 * first objection and keep nothing between calls.
 */
#include "common/program_check.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zf {
namespace {

// Options of the decoder that read or write a file or a directory: by name
// (--debug j writes frames.js into the working directory), and any name
// that speaks of one (--ifile, --html-dir, --write-json, --state-dir,
// --db-file of other builds).
constexpr const char* kFileOptions[] = {"debug"};
// Matched anywhere in the lowercased name, so "--profile" is refused too, because it contains
// "file".
constexpr const char* kFileWords[] = {"file", "dir", "path", "write"};

// The cast matters: a byte above 127 may be a negative char, and passing that to isalnum is
// undefined.
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

bool valueChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == ',' || c == ':' ||
         c == '+';
}

bool validValue(std::string_view v) {
  if (v.empty()) return false;
  size_t i = 0;
  // "-10" passes while "-" and "-x" fail; past this point '-' is refused, as valueChar lacks it,
  // so "1-2" fails.
  if (v[0] == '-') {
    if (v.size() < 2 || !std::isdigit(static_cast<unsigned char>(v[1]))) return false;
    i = 1;
  }
  for (; i < v.size(); ++i) {
    if (!valueChar(v[i])) return false;
  }
  return true;
}

bool namesAFile(std::string_view name) {
  std::string lower;
  for (char c : name) lower += char(std::tolower(static_cast<unsigned char>(c)));
  for (const char* o : kFileOptions) {
    if (lower == o) return true;
  }
  for (const char* w : kFileWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string shown(std::string_view word) {
  constexpr size_t kMax = 40;
  std::string s(word.substr(0, kMax));
  if (word.size() > kMax) s += "...";
  return s;
}

// Whether one directory or file may hold or be the program.
std::optional<std::string> unsafeEntry(const std::string& path, const struct stat& st, uid_t trustedUid,
                                       bool directory) {
  const char* what = directory ? "directory " : "program ";
  if (st.st_uid != trustedUid) {
    return std::string("the ") + what + path + " does not belong to " +
           (trustedUid == 0 ? std::string("root") : "user " + std::to_string(trustedUid));
  }
  bool others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // The sticky bit stops other users from renaming or removing entries they do not own, so a
  // trusted directory of mode 1777 passes and one of mode 0777 does not.
  if (others && !(directory && (st.st_mode & S_ISVTX))) {
    return std::string("the ") + what + path + " may be changed by other users";
  }
  return std::nullopt;
}

// Whether `dir` (a real path) and every directory above it are safe.
std::optional<std::string> unsafeDirectories(std::string dir, uid_t trustedUid) {
  struct stat st{};
  for (;;) {
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "the directory " + dir + " cannot be checked";
    if (auto why = unsafeEntry(dir, st, trustedUid, true)) return why;
    if (dir == "/") return std::nullopt;
    // "/usr/bin" becomes "/usr"; there the slash is at index 0, so "/" follows, is checked last
    // and ends the loop.
    size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

// A symbolic link on the way could be pointed elsewhere later by whoever
// may change it: each one must belong to the trusted user and stand in a
// safe directory.
std::optional<std::string> unsafeLinks(const std::string& path, uid_t trustedUid) {
  // Starting at 1 skips the root slash: "/usr/bin/dump1090" gives "/usr", "/usr/bin" and, once
  // find returns npos, the whole path.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    struct stat st{};
    if (lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (st.st_uid != trustedUid) return "the link " + prefix + " may be changed by another user";
      // For a link directly under the root rfind gives 0; the minimum of 1 keeps "/" instead of an
      // empty string.
      std::string parent = prefix.substr(0, std::max<size_t>(prefix.rfind('/'), 1));
      char buf[PATH_MAX];
      // The parent may itself be reached through links, and unsafeDirectories climbs by cutting
      // text, so it needs the resolved path.
      if (realpath(parent.c_str(), buf) == nullptr) return "the directory " + parent + " cannot be checked";
      if (auto why = unsafeDirectories(buf, trustedUid)) return why;
    }
    if (end == std::string::npos) return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> decoderProgramRefusal(const std::string& path, uid_t trustedUid) {
  if (path.empty() || path[0] != '/') return "the program " + path + " is not an absolute path";
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) {
    return "the program " + path + " does not exist (" + std::strerror(errno) + ")";
  }
  std::string real = buf;
  std::string name = real.substr(real.rfind('/') + 1);
  // The resolved name is tested, so a link called dump1090 that leads to another program is
  // refused.
  if (name.compare(0, kDecoderProgramPrefix.size(), kDecoderProgramPrefix) != 0) {
    std::string via = real == path ? "" : " (it leads to " + real + ")";
    return "the program " + path + via + " is not a " + std::string(kDecoderProgramPrefix) + " decoder";
  }
  struct stat st{};
  if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return "the program " + real + " is not an executable file";
  }
  if (auto why = unsafeEntry(real, st, trustedUid, false)) return why;
  if (auto why = unsafeDirectories(real.substr(0, std::max<size_t>(real.rfind('/'), 1)), trustedUid)) return why;
  // Takes the path as given, since realpath has already removed the links from real.
  return unsafeLinks(path, trustedUid);
}

std::optional<std::string> decoderArgumentsRefusal(std::string_view args) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < args.size()) {
    while (i < args.size() && args[i] == ' ') ++i;
    size_t start = i;
    while (i < args.size() && args[i] != ' ') ++i;
    if (i > start) words.push_back(args.substr(start, i - start));
  }
  bool valueMayFollow = false;
  for (size_t w = 0; w < words.size(); ++w) {
    std::string_view word = words[w];
    // A bare "--" or "---x" fails this test and is refused below, at the latest by validValue.
    if (word.size() > 2 && word[0] == '-' && word[1] == '-' && word[2] != '-') {
      std::string_view name = word.substr(2);
      std::string_view value;
      size_t eq = name.find('=');
      bool hasValue = eq != std::string_view::npos;
      if (hasValue) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      for (char c : name) {
        if (!nameChar(c)) return "the option " + shown(word) + " holds a character other than letters, digits and -";
      }
      if (name.empty() || name.back() == '-') return "the option " + shown(word) + " has no name";
      if (namesAFile(name)) {
        return "the option --" + shown(name) + " names a file or directory for the decoder; set it in the "
               "configuration file by hand if it is wanted";
      }
      // "--gain=" is refused here as well, because validValue rejects an empty value.
      if (hasValue && !validValue(value)) return "the value of " + shown(word) + " holds a character not allowed";
      // After "--gain" the word "-10" is accepted and clears the flag, so a further "5" is
      // refused; after "--gain=5" no value may follow.
      valueMayFollow = !hasValue;
      continue;
    }
    if (w == 0) return "the arguments must start with an option (--name), not " + shown(word);
    if (!valueMayFollow) return "the word " + shown(word) + " follows a value: only options may follow";
    if (!validValue(word)) return "the value " + shown(word) + " holds a character not allowed";
    valueMayFollow = false;
  }
  return std::nullopt;
}

}  // namespace zf
