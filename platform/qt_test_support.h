#pragma once
// For the tests of the Qt programs only (the window's and logview's; the
// platform library itself uses no Qt): the one QApplication a test binary
// needs. Header-only, so that only the test binaries that include it link
// Qt.
#include <memory>
#include <string>
#include <utility>

#include <QApplication>
#include <gtest/gtest.h>

namespace platform {

// Creates the binary's QApplication before the first test and destroys it
// after the last. The arguments it is given live as long as it does.
class QtTestEnvironment : public ::testing::Environment {
 public:
  explicit QtTestEnvironment(std::string program) : program_(std::move(program)) {}
  void SetUp() override {
    argv_[0] = program_.data();
    application_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { application_.reset(); }

 private:
  std::string program_;
  int argc_ = 1;
  char* argv_[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> application_;
};

// Registers a QtTestEnvironment with GoogleTest, which owns it; the
// program's name is the test binary's.
inline ::testing::Environment* AddQtTestEnvironment(const std::string& program) {
  return ::testing::AddGlobalTestEnvironment(new QtTestEnvironment(program));
}

}  // namespace platform
