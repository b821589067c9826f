/*
 * Counts the entries of a directory by type code and formats the counts as fixed-width text. Both
 * constructors go through take, which throws on failure, so an object that exists holds a
 * completed census; summary reads it without looking at the directory again.
 */
#include "common/file_descriptors.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace zf {
namespace {

constexpr const char* kFdDirectoryFormat = "/proc/%u/fd/";
constexpr const char* kEntryFormat = "%10s:%3u ";
constexpr const char* kInvalidCodeText = "[e]FileDescriptors::type_name() - invalid code %i\n";

}  // namespace

FileDescriptors::FileDescriptors() {
  char path[64];
  std::snprintf(path, sizeof path, kFdDirectoryFormat, unsigned(getpid()));
  take(path);
}

FileDescriptors::FileDescriptors(const std::string& directory) { take(directory); }

void FileDescriptors::take(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) throw std::runtime_error("opendir");
  std::map<uint8_t, uint32_t> counts;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        ::closedir(dir);
        throw std::runtime_error("readdir_r");
      }
      break;
    }
    // The entries "." and ".." are counted too, and so is the descriptor opendir holds while the
    // process's own directory is read.
    ++counts[uint8_t(e->d_type)];
  }
  if (::closedir(dir) != 0) throw std::runtime_error("closedir");
  counts_.swap(counts);
}

std::optional<std::string> FileDescriptors::type_name(uint8_t code) {
  switch (code) {
    case DT_UNKNOWN: return "unknown";
    case DT_FIFO: return "fifo";
    case DT_CHR: return "character";
    case DT_DIR: return "directory";
    case DT_BLK: return "block";
    case DT_REG: return "regular";
    case DT_LNK: return "link";
    case DT_SOCK: return "socket";
    case DT_WHT: return "WHT?";
    default:
      std::printf(kInvalidCodeText, int(code));
      return std::nullopt;
  }
}

std::string FileDescriptors::summary() const {
  std::string out;
  char piece[64];
  uint32_t total = 0;
  // The map is ordered by code, so DT_DIR (4) comes before DT_LNK (10), whatever order readdir
  // delivered.
  for (const auto& [code, count] : counts_) {
    total += count;
    std::optional<std::string> name = type_name(code);
    // A code without a name prints as ten blanks, yet its count is in the total.
    std::snprintf(piece, sizeof piece, kEntryFormat, name ? name->c_str() : "", count);
    out += piece;
  }
  std::snprintf(piece, sizeof piece, kEntryFormat, "TOTAL", total);
  out += piece;
  return out;
}

}  // namespace zf
