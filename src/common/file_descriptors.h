// A census of the process's open descriptors by kind, for the feed's idle
// log lines (option debug-file-descs), so that descriptor leaks show up in
// the log.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zf {

class FileDescriptors {
 public:
  // Takes the census at once from /proc/<pid>/fd/. Throws
  // std::runtime_error("opendir" | "readdir_r" | "closedir") on failure.
  FileDescriptors();
  // For tests: a census of any directory.
  explicit FileDescriptors(const std::string& directory);

  // "%10s:%3u " per kind in code order, then the same with TOTAL.
  std::string summary() const;
  // Name of a directory-entry type code; none (and an error line) for an
  // unknown code.
  static std::optional<std::string> type_name(uint8_t code);
  const std::map<uint8_t, uint32_t>& counts() const { return counts_; }

 private:
  void take(const std::string& directory);
  std::map<uint8_t, uint32_t> counts_;
};

}  // namespace zf
