#pragma once
// The files logconvert reads and writes. The OS calls live in
// convert_io_posix.cpp and convert_io_win32.cpp; nothing here names an OS
// type (on Windows the descriptors are C runtime ones over the handles). Every failure throws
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
  // "-" is standard input.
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

// The converted text.
//
// A regular file (new, or existing and overwritten) is written to a temporary
// file beside it and renamed into place by Commit, so the output's name shows
// either its old contents or the whole new text, never a part: a failure,
// Discard, the destructor or an interrupt (see RemovePartialOutputOnInterrupt)
// removes the temporary file and leaves an existing output as it was. A
// device or FIFO is written directly and never removed; standard output is
// streamed as it stands and never removed.
class OutputFile {
 public:
  // Opens path for writing. A missing path becomes a new regular file. An
  // existing regular file is an error unless overwrite is set; one that
  // another logger process holds (the log files' advisory lock) is refused
  // either way. An existing device or FIFO is written directly, overwrite or
  // not. A symbolic link is followed: the file it names is replaced. Throws
  // ConvertError naming path.
  static std::unique_ptr<OutputFile> Create(const std::string& path, bool overwrite);
  // Standard output, written as it stands. Throws ConvertError when it is
  // closed.
  static std::unique_ptr<OutputFile> StandardOutput();

  ~OutputFile();  // Discard() unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all size bytes, continuing partial writes. Throws ConvertError
  // (a full disk, a file size limit, a closed pipe reader...).
  void Write(const void* data, size_t size);
  // Finishes the output: flushes and closes a regular file and renames it
  // into place (without overwrite, a file that appeared under the name in
  // the meantime is refused and kept). Throws ConvertError, after removing
  // the temporary file, when the writes or the rename failed.
  void Commit();
  // Closes the output; removes the temporary file of a regular output.
  void Discard();

  const std::string& Name() const { return name_; }
  // The temporary file a regular output is written to until Commit (for a
  // writer that must reopen it, such as HDF5's); empty for standard output,
  // a device or a FIFO, and once committed or discarded.
  const std::string& TemporaryName() const { return temp_; }

 private:
  enum class Kind { kStandardOutput, kDirect, kReplace };
  OutputFile(std::string name, int fd, Kind kind);
  std::string name_;    // as the user gave it; every message names it
  std::string target_;  // kReplace: the path renamed onto (links resolved)
  std::string temp_;    // kReplace: the temporary file being written
  int fd_ = -1;
  int lock_fd_ = -1;  // kReplace over an existing file: holds its lock
  Kind kind_;
  bool overwrite_ = false;
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary file of an output
// being written before the process ends by that signal (its status stays
// that of the signal); on Windows, Ctrl-C, Ctrl-Break and the console
// closing do the same. A signal the process was started with ignored stays
// ignored. Process-wide; main calls it once before converting.
void RemovePartialOutputOnInterrupt();

// True when standard error is a terminal (progress is shown only there).
bool StandardErrorIsTerminal();

// Makes a write past the process's file-size limit fail with an error that
// OutputFile::Write reports, instead of ending the process by a signal that
// would leave the partial output behind. Process-wide; main calls it once
// before converting.
void ReportFileSizeLimitAsError();

}  // namespace tools
