#pragma once
// The files the command-line tools read and write: an input read from its
// start to its end, and an output that shows under its name either as it
// was or whole, never in part. Each backend (stream_file_posix.cpp,
// stream_file_win32.cpp) opens, probes and names the files; what is the same
// on every system (reading and writing whole, committing and discarding, the
// temporary name) is stream_file.cpp's. Nothing here names an OS type.
//
// Every failure throws FileError (file_error.h) with one line:
//   <what> "<the name as given>": <the system's reason>
// what being "cannot open", "cannot read", "cannot create" or "cannot
// write"; the name of standard input and output is "standard input" and
// "standard output".
//
// One owner thread at a time; the process-wide calls at the end once, by
// main, before any file is opened.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_error.h"

namespace platform {

// A file read from its start (a Raw log, standard input).
class InputFile {
 public:
  // "-" is standard input, through a handle of the file's own (and, on
  // Windows, in binary mode: the bytes unchanged). A missing or unreadable
  // path, or a folder, throws. On Windows readers and writers stay allowed
  // (a log may still be growing).
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Size in bytes when opened (0 for a pipe or device).
  uint64_t Size() const;
  // Fills data with up to size bytes, fewer only at the end of the file;
  // returns the count (0 at the end).
  size_t ReadFull(void* data, size_t size);
  // True when path names this same file (the same device and inode; on
  // Windows the same volume and file index of a disk file).
  bool IsSameFile(const std::string& path) const;
  // True when standard output is this same file (a regular file).
  bool IsStandardOutput() const;

  struct Impl;  // stream_file_backend.h

 private:
  std::unique_ptr<Impl> impl_;
};

// An output.
//
// A regular file (new, or existing and overwritten) is written to a hidden
// temporary file beside it, ".<name>.<writer>-<process id>-<n>" in the
// output's folder (writer: the program's name), and renamed into place by
// Commit, so the output's name
// shows either its old contents or the whole new text, never a part: a
// failure, Discard, the destructor or an interrupt (see
// RemovePartialOutputOnInterrupt) removes the temporary file and leaves an
// existing output as it was. A device or FIFO is written directly and never
// removed; standard output is streamed as it stands and never removed.
class OutputFile {
 public:
  // Opens path for writing. A missing path becomes a new regular file. An
  // existing regular file is refused ("\"path\" exists; use --force to
  // overwrite it") unless overwrite is set; one that a logger process still
  // writes is refused either way ("cannot create \"path\": the file is being
  // written by another process": on POSIX its advisory lock, held here
  // until the new text replaced it; on Windows the system's sharing
  // violation, the file held open, readers only, until just before the
  // move). An existing device or FIFO (on Windows a \\.\ name or another
  // file that is no disk file) is written directly, overwrite or not. A
  // symbolic link is followed: the file it names is replaced, keeping its
  // permission bits (and, where allowed, owner) on POSIX.
  static std::unique_ptr<OutputFile> Create(const std::string& path, bool overwrite, const std::string& writer);
  // Standard output, written as it stands (on Windows switched to binary
  // mode, or every LF would become CR LF). Throws when it is closed.
  static std::unique_ptr<OutputFile> StandardOutput();

  ~OutputFile();  // Discard() unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all size bytes, continuing partial writes (a full disk, a file
  // size limit, a closed pipe reader... throw).
  void Write(const void* data, size_t size);
  // Finishes the output: syncs and closes a regular file and renames it into
  // place (without overwrite, a file that appeared under the name in the
  // meantime is refused and kept). Throws, after removing the temporary
  // file, when the writes or the rename failed.
  void Commit();
  // Closes the output; removes the temporary file of a regular output.
  void Discard();

  // The name as given; every message names it.
  const std::string& Name() const;
  // The temporary file a regular output is written to until Commit (for a
  // writer that must reopen it, such as HDF5's); empty for standard output,
  // a device or a FIFO, and once committed or discarded.
  const std::string& TemporaryName() const;

  struct Impl;  // stream_file_backend.h

 private:
  explicit OutputFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary file of an output
// being written before the process ends by that signal (its status stays
// that of the signal); on Windows, Ctrl-C, Ctrl-Break and the console
// closing do the same. A signal the process was started with ignored stays
// ignored. Process-wide.
void RemovePartialOutputOnInterrupt();

// True when standard error is a terminal (on Windows a console).
bool StandardErrorIsTerminal();

// Makes a write past the process's file-size limit fail with an error that
// OutputFile::Write reports, instead of ending the process by a signal
// (SIGXFSZ) that would leave the partial output behind. Windows has no such
// limit: nothing to do there. Process-wide.
void ReportFileSizeLimitAsError();

}  // namespace platform
