// Starting a component's thread without exceptions.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

namespace zf {

// Runs body on a new thread stored in thread. False (thread left empty)
// when the system refuses another thread.
template <typename Body>
bool startThread(std::thread& thread, Body&& body) {
  try {
    thread = std::thread(std::forward<Body>(body));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace zf
