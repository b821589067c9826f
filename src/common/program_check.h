// What the settings page and the wizard may set as the decoder program of a
// DVB-T receiver and as its extra arguments. Both are run by the station
// later, so a setting that arrives from outside must not be able to name
// any other program, or make the decoder read or write files of its
// choosing. Programs and arguments the owner writes into the configuration
// file by hand are not checked here: they stay the owner's choice.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace zf {

// The decoder programs a setting may name start with this file name.
inline constexpr std::string_view kDecoderProgramPrefix = "dump1090";

// Why `path` (absolute) may not be set as the decoder program, or nothing
// when it may: its real path (links followed) must name a regular,
// executable file whose name starts with "dump1090"; the file and every
// directory above it must belong to `trustedUid` (root) and must not be
// writable by group or others, except a directory with the sticky bit.
std::optional<std::string> decoderProgramRefusal(const std::string& path, uid_t trustedUid = 0);

// Why `args` may not be set as the decoder's extra arguments, or nothing
// when they may. Words are separated by blanks; the first word is an
// option, and every word is an option ("--name" or "--name=value") or the
// value of the option before it. Names hold letters, digits and '-';
// values hold letters, digits and . _ , : + (a leading '-' only before a
// digit, as in "--gain -10"). Options that name a file or a directory for
// the decoder to read or write are refused. Empty arguments are fine.
std::optional<std::string> decoderArgumentsRefusal(std::string_view args);

}  // namespace zf
