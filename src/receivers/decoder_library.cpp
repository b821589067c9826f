/*
 * Binds a decoder library at run time and forwards calls through the entry points it resolved.
 * Until load succeeds, and again after unload, the forwarding calls return -1. A failed load
 * leaves its reason in error_ and may be tried again.
 */
#include "receivers/decoder_library.h"

#include <dlfcn.h>

namespace zf {

int DecoderLibrary::load(const std::string& directory) {
  if (handle_ != nullptr) return 0;
  std::string path = directory.empty() ? std::string(".") : directory;
  // With a slash in it, dlopen takes the path as given instead of searching the system's library
  // directories; an empty directory yields "./libdump1090.so".
  if (path.back() != '/') path += '/';
  path += kDecoderLibraryName;
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* e = dlerror();
    error_ = e != nullptr ? e : "dlopen failed";
    return -1;
  }
  setCallback_ = reinterpret_cast<dump1090_setCallback_t>(dlsym(handle_, "dump1090_setCallback"));
  initialize_ = reinterpret_cast<dump1090_initialize_t>(dlsym(handle_, "dump1090_initialize"));
  read_ = reinterpret_cast<dump1090_read_t>(dlsym(handle_, "dump1090_read"));
  start_ = reinterpret_cast<dump1090_start_t>(dlsym(handle_, "dump1090_start"));
  stop_ = reinterpret_cast<dump1090_stop_t>(dlsym(handle_, "dump1090_stop"));
  if (!setCallback_ || !initialize_ || !read_ || !start_ || !stop_) {
    error_ = "missing entry point";
    unload();
    return -1;
  }
  return 0;
}

void DecoderLibrary::unload() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
  setCallback_ = nullptr;
  initialize_ = nullptr;
  read_ = nullptr;
  start_ = nullptr;
  stop_ = nullptr;
}

int DecoderLibrary::initialize(const std::vector<std::string>& args) {
  if (initialize_ == nullptr) return -1;
  args_ = args;
  argv_.clear();
  // The pointers lead into the member copy, not the caller's strings, so they stay valid after
  // this call returns; the closing null is not counted in argc.
  for (std::string& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  return initialize_(int(args_.size()), argv_.data());
}

int DecoderLibrary::setCallback(dump1090_callback_t callback, void* context) {
  return setCallback_ != nullptr ? setCallback_(callback, context) : -1;
}

int DecoderLibrary::start(int flags) { return start_ != nullptr ? start_(flags) : -1; }
int DecoderLibrary::read() { return read_ != nullptr ? read_() : -1; }
int DecoderLibrary::stop() { return stop_ != nullptr ? stop_() : -1; }

}  // namespace zf
