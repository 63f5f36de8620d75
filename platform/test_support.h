#pragma once
// For tests only (included by *_test.cpp, never by the program): a bounded
// wait, so that no test hangs on a condition that never comes true.
#include <chrono>
#include <cstdint>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace platform {

// Polls pred every millisecond until it holds or limit passes; returns
// whether it held.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Signals an event handle by the system's own means, as the board library
// does without linking this code: SetEvent on Windows, a write() of a 64-bit
// 1 to the eventfd descriptor elsewhere. False when the system refused.
inline bool SignalByHandle(uintptr_t handle) {
#ifdef _WIN32
  return SetEvent(reinterpret_cast<HANDLE>(handle)) != 0;
#else
  const uint64_t one = 1;
  return write(static_cast<int>(handle), &one, sizeof one) == static_cast<ssize_t>(sizeof one);
#endif
}

}  // namespace platform
