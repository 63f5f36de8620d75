#pragma once
// The log-file stream. Sharing follows the Windows modes the log relies on:
// created with no sharing, then held open for writing with readers allowed.
// Between cooperating processes this is enforced with advisory locks, so a
// second writer of the same name gets a sharing violation, never a truncated
// file; plain readers may read while the file grows.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

// A failure of the file stream. what() names the file's full path and the
// system's reason, e.g.
//   Cannot create file "/data/x Raw.bin". The process cannot access the file
//   because it is being used by another process
// system_code() is the backend's code (errno on POSIX, the Windows error
// code on Windows).
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& message, int system_code)
      : std::runtime_error(message), system_code_(system_code) {}
  int system_code() const { return system_code_; }

 private:
  int system_code_;
};

class LogFile {
 public:
  // Creates path anew (an existing file is truncated to zero length) with no
  // sharing, and closes it again. Throws FileError.
  static void CreateAnew(const std::string& path);
  // Creates path only when no file of that name exists, with no sharing, and
  // closes it again. Returns false when the name is taken; the existing file
  // is not touched. Two callers racing to one name cannot both succeed.
  // Throws FileError for every other failure.
  static bool CreateExclusive(const std::string& path);
  // Opens the existing file for writing only, readers allowed, at its start.
  // Throws FileError.
  static std::unique_ptr<LogFile> OpenForWriting(const std::string& path);

  ~LogFile();  // closes
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends all size bytes, continuing partial writes. Throws FileError
  // naming the file and the reason (disk full, file too large, ...); the
  // bytes written before stay in the file.
  void Write(const void* data, size_t size);
  // The absolute path the file was opened with.
  const std::string& FullName() const;

  struct Impl;  // the backend's open file

 private:
  explicit LogFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
