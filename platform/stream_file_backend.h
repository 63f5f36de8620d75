#pragma once
// Inside this folder only: the state of stream_file.h's files and what
// stream_file.cpp, which holds their OS-independent part, asks of each
// backend (stream_file_posix.cpp, stream_file_win32.cpp). A file is held as
// the backend's own handle, a descriptor or a HANDLE, as a number.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/stream_file.h"

namespace platform {

namespace stream_backend {

using NativeFile = intptr_t;
inline constexpr NativeFile kNoFile = -1;

// What makes two names the same file: device and inode on POSIX, volume
// serial number and file index on Windows.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

}  // namespace stream_backend

struct InputFile::Impl {
  Impl() = default;
  ~Impl();  // closes file
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  std::string name;  // as messages say it ("standard input" for "-")
  stream_backend::NativeFile file = stream_backend::kNoFile;
  uint64_t size = 0;
  std::optional<stream_backend::FileIdentity> identity;  // none where the system gives none
};

struct OutputFile::Impl {
  enum class Kind { kStandardOutput, kDirect, kReplace };
  Impl(std::string given, Kind k) : name(std::move(given)), kind(k) {}
  std::string name;    // as the user gave it; every message names it
  Kind kind;
  bool overwrite = false;
  std::string target;  // kReplace: the path renamed onto (links resolved)
  std::string temp;    // kReplace: the temporary file being written, until committed or removed
  stream_backend::NativeFile file = stream_backend::kNoFile;  // kStandardOutput: not ours to close
  stream_backend::NativeFile held = stream_backend::kNoFile;  // kReplace over an existing file: held until replaced
};

namespace stream_backend {

// stream_file.cpp, for both backends.
// Throws FileError: `what "name": <the system's text for code>`.
[[noreturn]] void Fail(const char* what, const std::string& name, int code);
// "cannot create \"name\": the file is being written by another process"
[[noreturn]] void FailBusy(const std::string& name);
// "\"name\" exists; use --force to overwrite it"
[[noreturn]] void FailExists(const std::string& name);
// Makes out's temporary file beside out.target, exclusively, under the
// next free ".<name>.<writer>-<process id>-<n>" (out.file, out.temp).
void CreateTemporaryBeside(OutputFile::Impl& out, const std::string& writer);

// Each backend.
// The system's text for code.
std::string SystemReason(int code);
// The separators of a path's folders ("/"; "\\/:" on Windows).
extern const char* const kPathSeparators;
// Up to size bytes into data; 0 at the end. Throws ("cannot read").
size_t ReadSome(NativeFile file, void* data, size_t size, const std::string& name);
// Some of size (> 0) bytes from data, at least one. Throws ("cannot write").
size_t WriteSome(NativeFile file, const void* data, size_t size, const std::string& name);
void Close(NativeFile file);
// Closes file: 0, or the system's code of a close that failed.
int CloseReporting(NativeFile file);
// Makes what was written to file durable: 0, or the system's code.
int SyncData(NativeFile file);
std::optional<FileIdentity> IdentityOfPath(const std::string& path);
// Standard output's, when it is a regular (disk) file.
std::optional<FileIdentity> IdentityOfStandardOutput();
// The process's id and a number that differs from one run to the next, for
// the temporary names.
uint64_t ProcessId();
uint64_t TemporaryStamp();
// With interrupts kept from the cleanup meanwhile: creates temp exclusively
// for writing; on success sets out.temp and out.file and makes temp the file
// an interrupt removes. 0, or the system's code.
int CreateTemporary(OutputFile::Impl& out, const std::string& temp);
// The code says the name was taken.
bool IsExists(int code);
// The code says another process holds the file.
bool IsBusy(int code);
// With interrupts kept from the cleanup meanwhile: renames out.temp onto
// out.target (replacing it only with out.overwrite); on success clears
// out.temp, which no interrupt removes any more. 0, or the system's code.
int MoveIntoPlace(OutputFile::Impl& out);
// With interrupts kept from the cleanup meanwhile: deletes out.temp and
// clears it.
void RemoveTemporary(OutputFile::Impl& out);

}  // namespace stream_backend

}  // namespace platform
