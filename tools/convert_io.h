#pragma once
// The files logconvert reads and writes. The OS calls live in
// convert_io_posix.cpp; nothing here names an OS type. Every failure throws
// ConvertError with one line naming the file and the system's reason.
// Single-threaded: the converter runs on its process's main thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace tools {

// A failure while converting (a file that cannot be opened, read or written).
class ConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A Raw log opened for reading from its start.
class InputFile {
 public:
  // Throws ConvertError when path is missing, unreadable or a directory.
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Size in bytes when opened (0 for a pipe or device).
  uint64_t Size() const { return size_; }
  // Fills data with up to size bytes, fewer only at the end of the file;
  // returns the count (0 at the end). Throws ConvertError.
  size_t ReadFull(void* data, size_t size);
  // True when path names the same file as this one (same device and inode).
  bool IsSameFile(const std::string& path) const;
  // True when standard output is this same file.
  bool IsStandardOutput() const;

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

// The converted text. A file that the converter opened by name and did not
// finish (Commit not reached) is removed by Discard or the destructor, so no
// partial output is left behind; standard output is never removed.
class OutputFile {
 public:
  // Creates path. An existing file is an error unless overwrite is set, in
  // which case it is emptied. A file another logger process holds (the log
  // files' advisory lock) is refused either way. Throws ConvertError.
  static std::unique_ptr<OutputFile> Create(const std::string& path, bool overwrite);
  // Standard output, written as it stands.
  static std::unique_ptr<OutputFile> StandardOutput();

  ~OutputFile();  // Discard() unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all size bytes, continuing partial writes. Throws ConvertError
  // (a full disk, a file size limit, a closed pipe reader...).
  void Write(const void* data, size_t size);
  // Closes the file and keeps it. Throws ConvertError when closing reports a
  // failure of the writes before.
  void Commit();
  // Closes the file and removes it if this converter created or emptied it
  // and it is a regular file.
  void Discard();

  const std::string& Name() const { return name_; }

 private:
  OutputFile(std::string name, int fd, bool removable);
  std::string name_;
  int fd_ = -1;
  bool removable_ = false;
};

// True when standard error is a terminal (progress is shown only there).
bool StandardErrorIsTerminal();

// Makes a write past the process's file-size limit fail with an error that
// OutputFile::Write reports, instead of ending the process by a signal that
// would leave the partial output behind. Process-wide; main calls it once
// before converting.
void ReportFileSizeLimitAsError();

}  // namespace tools
