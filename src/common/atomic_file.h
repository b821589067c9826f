// Replacing a file so that a reader never sees half of it: the content goes
// to a new file beside the old one, which is then renamed over it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace zf {

// Writes content to a fresh temporary file in path's directory (never
// following or reusing an existing name), gives it `mode` and renames it
// over path. What already stands at path must be a regular file of this
// process's user: a symbolic link (ELOOP), something else (EINVAL) or
// another user's file (EPERM) is left as it is. With durable, the data is
// flushed to the disk before the rename. False (and the old file untouched)
// on any failure; errno tells why.
bool replaceFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                           bool durable = false);

}  // namespace zf
