// Windows realisation of logconvert's files: CreateFileW with UTF-16 names,
// wrapped in C runtime descriptors in binary mode. A file's identity is its
// volume serial number and file index. Standard output is switched to binary
// mode, or every LF would reach the file as CR LF.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <string>

#include "platform/win32_text.h"
#include "tools/convert_io.h"

namespace tools {
namespace {

[[noreturn]] void Fail(const char* what, const std::string& path, DWORD code) {
  throw ConvertError(std::string(what) + " \"" + path + "\": " + platform::win32::SystemMessage(code));
}

// Volume serial and file index of an open disk file; false for anything else.
bool Identity(HANDLE h, uint64_t* volume, uint64_t* index) {
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  *volume = info.dwVolumeSerialNumber;
  *index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

HANDLE OsHandle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// A descriptor for h, closing h when that fails.
int Descriptor(HANDLE h, int flags, const char* what, const std::string& path) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    Fail(what, path, ERROR_TOO_MANY_OPEN_FILES);
  }
  return fd;
}

}  // namespace

InputFile::InputFile(const std::string& path) : path_(path) {
  const std::wstring wide = platform::win32::Widen(path);
  // Readers and writers allowed: a log may still be growing.
  const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) Fail("cannot open", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(h);
    Fail("cannot read", path, ERROR_DIRECTORY);
  }
  if (Identity(h, &device_, &inode_)) {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(h, &size)) size_ = static_cast<uint64_t>(size.QuadPart);
  }
  fd_ = Descriptor(h, _O_RDONLY, "cannot open", path);
}

InputFile::~InputFile() {
  if (fd_ >= 0) _close(fd_);
}

size_t InputFile::ReadFull(void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    const size_t left = size - done;
    const DWORD want = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!ReadFile(OsHandle(fd_), p + done, want, &n, nullptr)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;  // the writer is done
      Fail("cannot read", path_, code);
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

bool InputFile::IsSameFile(const std::string& path) const {
  const std::wstring wide = platform::win32::Widen(path);
  const HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  uint64_t volume = 0, index = 0;
  const bool same = Identity(h, &volume, &index) && volume == device_ && index == inode_;
  CloseHandle(h);
  return same;
}

bool InputFile::IsStandardOutput() const {
  uint64_t volume = 0, index = 0;
  return Identity(GetStdHandle(STD_OUTPUT_HANDLE), &volume, &index) && volume == device_ && index == inode_;
}

OutputFile::OutputFile(std::string name, int fd, bool removable)
    : name_(std::move(name)), fd_(fd), removable_(removable) {}

std::unique_ptr<OutputFile> OutputFile::Create(const std::string& path, bool overwrite) {
  const std::wstring wide = platform::win32::Widen(path);
  // Without overwrite CREATE_NEW refuses an existing file atomically. A file
  // a logger holds open for writing (readers only) refuses this writer with
  // a sharing violation before anything is emptied.
  const HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               overwrite ? CREATE_ALWAYS : CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      throw ConvertError("\"" + path + "\" exists; use --force to overwrite it");
    }
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) {
      throw ConvertError("cannot create \"" + path + "\": the file is being written by another process");
    }
    Fail("cannot create", path, code);
  }
  const bool regular = GetFileType(h) == FILE_TYPE_DISK;
  const int fd = Descriptor(h, _O_WRONLY, "cannot create", path);
  return std::unique_ptr<OutputFile>(new OutputFile(path, fd, regular));
}

std::unique_ptr<OutputFile> OutputFile::StandardOutput() {
  _setmode(_fileno(stdout), _O_BINARY);
  return std::unique_ptr<OutputFile>(new OutputFile("standard output", _fileno(stdout), false));
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Write(const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!WriteFile(OsHandle(fd_), p, chunk, &n, nullptr)) Fail("cannot write", name_, ::GetLastError());
    if (n == 0) Fail("cannot write", name_, ERROR_DISK_FULL);
    p += n;
    size -= n;
  }
}

void OutputFile::Commit() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  removable_ = false;
  if (fd == _fileno(stdout)) return;  // left open for the process
  const HANDLE h = OsHandle(fd);
  const bool flushed = FlushFileBuffers(h) != 0 || ::GetLastError() == ERROR_INVALID_HANDLE;
  const DWORD code = flushed ? 0 : ::GetLastError();
  _close(fd);
  if (!flushed) {
    // The writes did not all reach the file: it is not kept.
    DeleteFileW(platform::win32::Widen(name_).c_str());
    Fail("cannot write", name_, code);
  }
}

void OutputFile::Discard() {
  if (fd_ < 0) return;
  if (fd_ != _fileno(stdout)) _close(fd_);
  fd_ = -1;
  if (removable_) DeleteFileW(platform::win32::Widen(name_).c_str());
  removable_ = false;
}

bool StandardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

// Windows has no file-size signal: a write past any limit simply fails.
void ReportFileSizeLimitAsError() {}

}  // namespace tools
