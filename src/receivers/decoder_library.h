// The run-time binding of the decoder library: its handle and five entry
// points. Each call goes to the library when it is bound and fails (-1)
// otherwise.
#pragma once

#include <string>
#include <vector>

#include "receivers/dump1090_library.h"

namespace zf {

constexpr char kDecoderLibraryName[] = "libdump1090.so";

class DecoderLibrary {
 public:
  DecoderLibrary() = default;
  ~DecoderLibrary() { unload(); }
  DecoderLibrary(const DecoderLibrary&) = delete;
  DecoderLibrary& operator=(const DecoderLibrary&) = delete;

  // Loads "libdump1090.so" from `directory` with immediate binding; all five
  // entry points must resolve, otherwise nothing stays loaded. 0 or -1.
  int load(const std::string& directory);
  void unload();
  bool bound() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }

  int initialize(const std::vector<std::string>& args);
  int setCallback(dump1090_callback_t callback, void* context);
  int start(int flags);
  int read();
  int stop();

 private:
  void* handle_ = nullptr;
  dump1090_setCallback_t setCallback_ = nullptr;
  dump1090_initialize_t initialize_ = nullptr;
  dump1090_read_t read_ = nullptr;
  dump1090_start_t start_ = nullptr;
  dump1090_stop_t stop_ = nullptr;
  // The argument list handed to initialize stays alive while loaded.
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::string error_;
};

}  // namespace zf
