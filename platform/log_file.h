#pragma once
// The log-file stream. Sharing follows the Windows modes the log relies on:
// created with no sharing, then held open for writing with readers allowed.
// Between cooperating processes this is enforced with advisory locks, so a
// second writer of the same name gets a sharing violation, never a truncated
// file; plain readers may read while the file grows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_error.h"

namespace platform {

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
  // Creates path only when nothing of that name exists (a file, a folder or a
  // link, which is never followed), with no sharing while it is created, and
  // returns it held open for writing with readers allowed: the very file
  // created, never reopened by name. Null when the name is taken (the
  // existing entry is not touched); two callers racing to one name cannot
  // both succeed. Throws FileError for every other failure.
  static std::unique_ptr<LogFile> CreateNew(const std::string& path);

  ~LogFile();  // closes
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends all size bytes, continuing partial writes, or none of them:
  // a write that fails part way (disk full, file too large, ...) is cut back
  // to the length the file had before the call, then FileError names the
  // file and the reason. The bytes of earlier calls stay in the file.
  void Write(const void* data, size_t size);
  // The file's length: every byte appended through this object (it starts
  // empty or at the length it was opened with).
  uint64_t Length() const;
  // Makes the file's contents durable (fdatasync; FlushFileBuffers on
  // Windows): once it returns, a power cut keeps every byte written before.
  // Throws FileError.
  void Sync();
  // True when the file no longer has a name: it, or its folder, was deleted
  // while open. What is written afterwards reaches no file anyone can open.
  bool IsGone() const;
  // The absolute path the file was opened with.
  const std::string& FullName() const;

  struct Impl;  // the backend's open file

 private:
  explicit LogFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Tests only: a function called with a file's full name after each sync of
// it that succeeded (LogFile::Sync, ReplacementFile::Commit before its
// rename), on the syncing thread; null for none. It must not throw.
using SyncObserver = void (*)(const std::string& full_name);
void SetSyncObserver(SyncObserver observer);
// What the backends call after a successful sync.
void NoteSynced(const std::string& full_name);

}  // namespace platform
