/*
 * Replaces a file through a temporary one beside it. The variables ok and err carry the first
 * failure to a single exit, where the temporary file is removed and errno restored for the caller.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace zf {

bool replaceFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                           bool durable) {
  if (path.empty()) {
    errno = EINVAL;
    return false;
  }
  // What stands at the name must be a file of ours: a planted link or
  // another user's file is left as it is.
  struct stat st{};
  // lstat looks at a link itself where stat would follow it; a name that does not exist yet skips
  // these checks.
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      errno = EINVAL;
      return false;
    }
    if (st.st_uid != geteuid()) {
      errno = EPERM;
      return false;
    }
  }
  std::string pattern = path + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  // mkostemp creates the file with mode 0600; fchmod then sets the wanted bits, unaffected by the
  // umask.
  bool ok = fchmod(fd, mode) == 0;
  while (ok && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += size_t(n);
  }
  if (ok && durable) ok = fsync(fd) == 0;
  // Saved here because close and unlink below may overwrite errno.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && std::rename(name.data(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(name.data());
    errno = err;
  }
  return ok;
}

}  // namespace zf
