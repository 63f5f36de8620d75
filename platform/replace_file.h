#pragma once
// A file that takes another's place in one step, for small files that must
// never be seen half written (a run's record): the new contents go to a
// temporary file in the target's folder, under a name nobody can guess,
// created exclusively so that no link planted in the folder can redirect it;
// the file is synced, renamed over the target (a link at the target's name is
// replaced, never followed) and, on POSIX, the folder is synced after the
// rename. A reader of the target sees the old file or the whole new one, also
// after a power cut.
//
// One owner thread at a time; nothing here is shared.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class ReplacementFile {
 public:
  // Creates the temporary file beside target (UTF-8 path), hidden and named
  // ".<target's name>.<16 random hex digits>.tmp", and reserves
  // reserve bytes of disk for it, so that a later Commit of up to that many
  // bytes needs no more room even when the disk has filled meanwhile.
  // Throws FileError (see log_file.h) naming the temporary file.
  static std::unique_ptr<ReplacementFile> Create(const std::string& target, size_t reserve);

  // Removes the temporary file unless it was committed.
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Makes bytes the file's whole contents, syncs it and renames it over the
  // target. Throws FileError (the target then stays as it was, and the
  // temporary file is removed). Called at most once.
  void Commit(std::string_view bytes);

  // The temporary file's full path.
  const std::string& TemporaryName() const;

  struct Impl;  // the backend's open file

 private:
  explicit ReplacementFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Replaces target with bytes in one step: Create(target, bytes.size()) and
// Commit(bytes). Throws FileError.
void ReplaceFileContents(const std::string& target, std::string_view bytes);

}  // namespace platform
