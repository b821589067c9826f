// Stand-in decoder library for tests.
//
// The frames come from the environment, read at dump1090_initialize:
//   ZF_STUBDECODER_FRAMES  hex messages separated by blanks; "." is a read
//                          that delivers nothing
//   ZF_STUBDECODER_BATCH   frames delivered per dump1090_read (default 4)
//   ZF_STUBDECODER_FAIL    "initialize" or "start" makes that call fail
// Once the script is spent, dump1090_read sleeps a little and delivers nothing,
// like a quiet stick.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "receivers/dump1090_library.h"

namespace {

constexpr std::chrono::milliseconds kQuietRead{5};

struct Script {
  std::vector<std::vector<unsigned char>> frames;  // empty entry: a quiet read
  size_t next = 0;
  size_t batch = 4;
  dump1090_callback_t callback = nullptr;
  void* context = nullptr;
  bool started = false;
  std::string arguments;
  int stops = 0;
};

Script g_script;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::vector<unsigned char>> parseFrames(const char* text) {
  std::vector<std::vector<unsigned char>> frames;
  if (text == nullptr) return frames;
  std::string token;
  auto flush = [&]() {
    if (token.empty()) return;
    std::vector<unsigned char> f;
    if (token != ".") {
      for (size_t i = 0; i + 1 < token.size(); i += 2) {
        int hi = hexValue(token[i]);
        int lo = hexValue(token[i + 1]);
        if (hi < 0 || lo < 0) break;
        f.push_back(static_cast<unsigned char>(hi * 16 + lo));
      }
    }
    frames.push_back(f);
    token.clear();
  };
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == ',') {
      flush();
    } else {
      token += *p;
    }
  }
  flush();
  return frames;
}

bool failing(const char* what) {
  const char* f = getenv("ZF_STUBDECODER_FAIL");
  return f != nullptr && strcmp(f, what) == 0;
}

}  // namespace

extern "C" {

int dump1090_initialize(int argc, char** argv) {
  g_script.arguments.clear();
  for (int i = 0; i < argc; ++i) {
    if (i > 0) g_script.arguments += ' ';
    g_script.arguments += argv[i] != nullptr ? argv[i] : "";
  }
  if (failing("initialize")) return -1;
  g_script.frames = parseFrames(getenv("ZF_STUBDECODER_FRAMES"));
  g_script.next = 0;
  const char* batch = getenv("ZF_STUBDECODER_BATCH");
  g_script.batch = batch != nullptr && atoi(batch) > 0 ? size_t(atoi(batch)) : 4;
  return 0;
}

int dump1090_setCallback(dump1090_callback_t callback, void* context) {
  g_script.callback = callback;
  g_script.context = context;
  return 0;
}

int dump1090_start(int /*flags*/) {
  if (failing("start")) return -1;
  g_script.started = true;
  return 0;
}

int dump1090_read(void) {
  if (!g_script.started || g_script.callback == nullptr) return -1;
  if (g_script.next >= g_script.frames.size()) {
    std::this_thread::sleep_for(kQuietRead);
    return 0;
  }
  int delivered = 0;
  for (size_t i = 0; i < g_script.batch && g_script.next < g_script.frames.size(); ++i) {
    const std::vector<unsigned char>& f = g_script.frames[g_script.next++];
    if (f.empty()) break;  // a quiet read
    g_script.callback(g_script.context, f.data(), int(f.size()));
    ++delivered;
  }
  return delivered;
}

int dump1090_stop(void) {
  g_script.started = false;
  ++g_script.stops;
  return 0;
}

// For tests: the argument list of the last initialize, and the stop count.
const char* stub_decoder_arguments(void) { return g_script.arguments.c_str(); }
int stub_decoder_stops(void) { return g_script.stops; }

}  // extern "C"
