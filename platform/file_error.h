#pragma once
// The one error type of this folder's files (log_file.h, replace_file.h,
// stream_file.h, mapped_file.h, disk_space.h).
#include <stdexcept>
#include <string>

namespace platform {

// A failure of a file. what() is one line that names the file and gives the
// system's reason, in the form of the type that threw it; the log file's
// names the full path:
//   Cannot create file "/data/x Raw.bin". The process cannot access the file
//   because it is being used by another process
// system_code() is the backend's code (errno on POSIX, the Windows error
// code on Windows); 0 where the failure is no system call's.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& message, int system_code)
      : std::runtime_error(message), system_code_(system_code) {}
  int system_code() const { return system_code_; }

 private:
  int system_code_;
};

}  // namespace platform
