// Windows realisation of the log-file stream with the system's own share
// modes: CreateFileW with UTF-16 names, WriteFile, CloseHandle. Failures name
// the full path (GetFullPathNameW, UTF-16 to UTF-8) and the system's text for
// the code. A relative name is made absolute by the system against the
// process's current directory in UTF-16, so a folder named in any language
// reaches the system unchanged.
#include <windows.h>

#include <cstdint>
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
  uint64_t length = 0;  // the write position: every byte appended so far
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

std::unique_ptr<LogFile> LogFile::CreateNew(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  std::wstring wide;
  impl->full_name = FullPath(path, &wide);
  // One open creates the file and is the handle written through, so no
  // other file can take the name between the creation and the writes.
  // CREATE_NEW fails for anything at the name, a link or a folder included,
  // and FILE_FLAG_OPEN_REPARSE_POINT keeps a link from ever being followed.
  // The share mode is that of the held log from the first moment: writers
  // are refused (a sharing violation), readers allowed. A separate creation
  // with no sharing followed by a reopen for reading would not work here:
  // the system checks a reopen (ReOpenFile) against every open handle, the
  // creating one's share mode 0 included, and refuses it.
  impl->h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (impl->h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return nullptr;
    // A folder at the name may be reported as access denied; it is taken
    // all the same, and nothing was touched.
    if (code == ERROR_ACCESS_DENIED && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return nullptr;
    Fail("Cannot create file", impl->full_name, code);
  }
  return std::unique_ptr<LogFile>(new LogFile(std::move(impl)));
}

LogFile::LogFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LogFile::~LogFile() {
  if (impl_ && impl_->h != INVALID_HANDLE_VALUE) CloseHandle(impl_->h);
}

void LogFile::Write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD n = 0;
    DWORD code = 0;
    if (!WriteFile(impl_->h, p, chunk, &n, nullptr)) {
      code = ::GetLastError();
    } else if (n == 0) {
      code = ERROR_DISK_FULL;  // accepts no more
    }
    if (code != 0) {
      // All or nothing: whatever of this call reached the file goes again
      // (also what a failed WriteFile moved the file position over), so the
      // file ends where the last whole write ended.
      LARGE_INTEGER zero{}, position{};
      const bool moved = !SetFilePointerEx(impl_->h, zero, &position, FILE_CURRENT) ||
                         static_cast<uint64_t>(position.QuadPart) != impl_->length + (size - left);
      if (left != size || moved) {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(impl_->length);
        if (SetFilePointerEx(impl_->h, at, nullptr, FILE_BEGIN)) SetEndOfFile(impl_->h);
      }
      Fail("Error writing file", impl_->full_name, code);
    }
    p += n;
    left -= n;
  }
  impl_->length += size;
}

uint64_t LogFile::Length() const { return impl_->length; }

void LogFile::Sync() {
  if (!FlushFileBuffers(impl_->h)) Fail("Error writing file", impl_->full_name, ::GetLastError());
  NoteSynced(impl_->full_name);
}

bool LogFile::IsGone() const {
  // The log is held without FILE_SHARE_DELETE, so on Windows nobody can
  // delete or rename it (nor its folder, which is not empty) while it is
  // open: the name goes only by a deletion pending from before, or, under
  // Wine, when a Unix process removes the file, which shows as no links.
  FILE_STANDARD_INFO info{};
  if (!GetFileInformationByHandleEx(impl_->h, FileStandardInfo, &info, sizeof info)) return false;
  return info.DeletePending != FALSE || info.NumberOfLinks == 0;
}

const std::string& LogFile::FullName() const { return impl_->full_name; }

}  // namespace platform
