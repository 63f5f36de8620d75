#pragma once
// Test-only helpers of logview's tests: a fresh folder per test, event
// pumping with a bound, and reading a log's scans the plain way (through
// logging::ScanAssembler) to check the viewer against. Included by
// *_test.cpp only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "logging/volts.h"
#include "platform/test_support.h"

namespace logview_testing {

namespace fs = std::filesystem;

// A new, empty folder of the test's own, named after it, for the object's
// life (platform::TempFolder).
inline platform::TempFolder FreshDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name() + "-";
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return platform::TempFolder(name);
}

// Processes events until done() holds; false after timeout_ms.
inline bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Each scan's counts per channel (none where it holds none), as
// logging::ScanAssembler reads the words: a full scale of 32767 V makes its
// volts the counts.
inline std::vector<std::vector<std::optional<int16_t>>> PlainScans(const std::vector<uint32_t>& words,
                                                                    uint32_t channels) {
  std::vector<std::vector<std::optional<int16_t>>> scans;
  logging::ScanAssembler a({channels, 32767.0, 1.0});
  const auto add = [&](const logging::Scan& s) {
    std::vector<std::optional<int16_t>> row;
    for (const auto& v : s.volts) {
      row.push_back(v ? std::optional<int16_t>(static_cast<int16_t>(*v)) : std::nullopt);
    }
    scans.push_back(std::move(row));
  };
  a.Feed(words.data(), words.size() * 4, add);
  a.Finish(add);
  return scans;
}

}  // namespace logview_testing
