// Helpers shared by the frame tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frame/options.h"

namespace zf::test {

// A writable argv that outlives lc_init.
class Args {
 public:
  Args(std::initializer_list<std::string> args) : strings_(args) {
    for (auto& s : strings_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  char** argv() { return ptrs_.data(); }
  int argc() const { return int(strings_.size()); }
  void init(const char* defaultPath = "/nonexistent/zeltfeed.ini") {
    lc_init(argv(), argc(), defaultPath);
  }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> ptrs_;
};

// A fresh directory under the system temp directory, removed at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& name) {
    path_ = std::filesystem::temp_directory_path() /
            ("zf_frame_" + name + "_" + std::to_string(getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
    return file(name);
  }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A user id that is not ours. Planting a file of another owner needs chown,
// so root (as in CI): without it the planting fails, and so does the test.
inline constexpr uid_t kForeignUid = 4242;
inline bool plantForeignFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  return chown(path.c_str(), kForeignUid, kForeignUid) == 0;
}

}  // namespace zf::test
