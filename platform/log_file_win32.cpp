// Windows realisation of the log-file stream with the system's own share
// modes: CreateFileW with UTF-16 names, WriteFile, CloseHandle. Failures name
// the full path (GetFullPathNameW) and the system's text for the code.
#include <windows.h>

#include <string>

#include "platform/log_file.h"
#include "platform/win32_text.h"

namespace platform {

namespace {

std::string FullPath(const std::string& path, std::wstring* wide_full) {
  const std::wstring wide = win32::Widen(path);
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) {
    *wide_full = wide;
    return path;
  }
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  full.resize(n);
  *wide_full = full;
  return win32::Narrow(full);
}

[[noreturn]] void Fail(const char* what, const std::string& full_name, DWORD code) {
  throw FileError(std::string(what) + " \"" + full_name + "\". " + win32::SystemMessage(code),
                  static_cast<int>(code));
}

}  // namespace

struct LogFile::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string full_name;
};

void LogFile::CreateAnew(const std::string& path) {
  std::wstring wide;
  const std::string full_name = FullPath(path, &wide);
  // Read and write, no sharing, an existing file emptied; closed at once.
  const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) Fail("Cannot create file", full_name, ::GetLastError());
  CloseHandle(h);
}

bool LogFile::CreateExclusive(const std::string& path) {
  std::wstring wide;
  const std::string full_name = FullPath(path, &wide);
  // Read and write, no sharing, only when no file of that name exists.
  const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return false;
    Fail("Cannot create file", full_name, code);
  }
  CloseHandle(h);
  return true;
}

std::unique_ptr<LogFile> LogFile::OpenForWriting(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  std::wstring wide;
  impl->full_name = FullPath(path, &wide);
  // Writing only, readers allowed, the existing file at its start.
  impl->h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
  if (impl->h == INVALID_HANDLE_VALUE) Fail("Cannot open file", impl->full_name, ::GetLastError());
  return std::unique_ptr<LogFile>(new LogFile(std::move(impl)));
}

LogFile::LogFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LogFile::~LogFile() {
  if (impl_ && impl_->h != INVALID_HANDLE_VALUE) CloseHandle(impl_->h);
}

void LogFile::Write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!WriteFile(impl_->h, p, chunk, &n, nullptr)) Fail("Error writing file", impl_->full_name, ::GetLastError());
    if (n == 0) Fail("Error writing file", impl_->full_name, ERROR_DISK_FULL);  // accepts no more
    p += n;
    size -= n;
  }
}

const std::string& LogFile::FullName() const { return impl_->full_name; }

}  // namespace platform
