#pragma once
// For tests only (included by *_test.cpp, never by the program): a bounded
// wait, so that no test hangs on a condition that never comes true.
#include <chrono>
#include <thread>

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

}  // namespace platform
