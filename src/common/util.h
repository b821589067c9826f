// Small text, process, path, maths and file helpers shared by the subsystems.
// None of them keeps shared state except the program directory set once at
// start; all may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zf {

// Decimal text to float: optional sign, integer digits, '.', at most 7
// fraction digits (later ones are ignored). Bytes are not checked: each is
// taken as a digit value. "" gives 0.
float parseDecimal(std::string_view text);

// Text from outside (the service, a peer, a file) made safe for a log line:
// bytes outside printable ASCII, and the backslash, become \xNN.
std::string logSafe(std::string_view text);

// Runs "/bin/bash -c command" in a child. The child's standard input and
// output are pipes; the parent keeps the ends it asks for (stdinWriter,
// stdoutReader may be null) and closes the rest. Every end is
// close-on-exec in the parent. `directory` (may be null or empty) is the
// child's working directory. Returns the child's pid, or -1 when a pipe or
// the fork fails.
pid_t spawnShell(const std::string& command, int* stdinWriter, int* stdoutReader,
                 const char* directory = nullptr);

// Runs a command, returns its output without trailing white space and
// stores its exit status (or -1 when it could not be started).
std::string runCommand(const std::string& command, int* status = nullptr);

// In a freshly forked child before exec: unblocks every signal and restores
// the default actions of the signals the station handles or ignores, so
// the program started does not inherit them.
void resetSignalsForChild();
// In a freshly forked child before exec: puts `fd` on `target` (standard
// input or output), open across exec. Async-signal-safe; false on failure.
bool placeFdForExec(int fd, int target);

// Path resolution for configured paths: "~" and "~/" take HOME; "./x" and
// relative names without a leading dot are taken relative to the program's
// directory; anything else is made canonical when the file exists.
std::string resolvePath(std::string_view path);
// The directory relative paths are resolved against. Defaults to the
// directory of the running executable; tests may set their own.
void setProgramDirectory(std::string dir);
std::string programDirectory();

// Standard Base64 with '=' padding.
std::string base64Encode(const void* data, size_t len);
inline std::string base64Encode(std::string_view bytes) { return base64Encode(bytes.data(), bytes.size()); }
// The bytes of standard Base64 (padding optional); nullopt for any other
// character or a character after the padding.
std::optional<std::string> base64Decode(std::string_view in);

// Great-circle distance in nautical miles, single precision, degrees.
float distanceNm(float lat1, float lat2, float dLon);

// Host to big-endian 16 bits, probing the byte order at run time; throws
// std::runtime_error("htobe16 - bad endian") on a mixed-endian host.
inline constexpr const char* kErrBadEndian = "htobe16 - bad endian";
uint16_t toBigEndian16(uint16_t value);

// Opens a file without following a symbolic link in its last component and
// close-on-exec. Use it for every fixed file name created in /tmp or
// /dev/shm. Returns the descriptor or -1 (errno set).
int openNoFollow(const char* path, int flags, mode_t mode = 0644);
// The same as a stdio stream; mode is "r", "r+", "w", "w+", "a", "a+"
// (a "b" is accepted and ignored). Returns null on failure.
FILE* fopenNoFollow(const char* path, const char* mode);

// Opens a file at a fixed name in a place others may write to (/tmp,
// /dev/shm) for writing: created when missing (mode 0644), never through a
// symbolic link in its last component, kept only when it is a regular file
// owned by this process's user, and only then emptied. A planted link or
// file is left as it is. Returns the descriptor (close-on-exec) or -1 with
// errno set: ELOOP for a link, EPERM for a file of another owner, EINVAL
// for something that is no regular file.
int openOwnedForWriting(const char* path, bool alsoRead = false);
// The same as a stdio stream; mode is "w" or "w+" (a "b" is accepted and
// ignored). Returns null on failure.
FILE* fopenOwnedForWriting(const char* path, const char* mode);

// Creates a directory and its missing parents with the given mode.
bool makeDirectories(const std::string& path, mode_t mode = 0755);

}  // namespace zf
