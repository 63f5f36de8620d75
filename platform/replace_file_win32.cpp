// Windows realisation of the one-step replacement. The temporary file,
// ".<name>.<16 hex digits>.tmp" beside the target with 64 random bits from
// rand_s (the system's RtlGenRandom), is created with CREATE_NEW (never
// through a link: FILE_FLAG_OPEN_REPARSE_POINT), hidden, with no sharing, so
// nobody else can open it while it exists. Its space is reserved by writing
// the reserved bytes. Commit overwrites it from offset 0, cuts it to the new
// length (SetEndOfFile), flushes it (FlushFileBuffers), makes it a plain
// visible file and renames that very handle over the target (FileRenameInfo,
// replace if exists): no step after the creation goes by the temporary name,
// so nothing can swap another file in under it, where MoveFileExW would have
// to close the file and then find it again by name. A link at the target's
// name is replaced itself, as a rename replaces any name. Failure and
// destruction delete the temporary file through its handle
// (FileDispositionInfo). The names reach the system in UTF-16 only.
#define _CRT_RAND_S  // rand_s in stdlib.h
#include <windows.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/log_file.h"
#include "platform/replace_file.h"
#include "platform/win32_text.h"

namespace platform {

namespace {

[[noreturn]] void Fail(const char* what, const std::string& name, DWORD code) {
  throw FileError(std::string(what) + " \"" + name + "\". " + win32::SystemMessage(code), static_cast<int>(code));
}

// The full path of path as the system resolves it (against the current
// directory, in UTF-16).
std::wstring FullPath(const std::wstring& path) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  full.resize(n);
  return full;
}

// 64 bits from the system's generator, as 16 hex digits: a name nobody can
// plant a file or a link at beforehand.
std::wstring RandomTag() {
  static const wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring tag;
  for (int half = 0; half < 2; ++half) {
    unsigned int bits = 0;
    if (rand_s(&bits) != 0) Fail("Cannot create a temporary name for", "random bytes", ERROR_GEN_FAILURE);
    for (int shift = 28; shift >= 0; shift -= 4) tag += kDigits[(bits >> shift) & 15];
  }
  return tag;
}

// The NT form of a full DOS path, which a rename by handle takes:
// C:\x -> \??\C:\x, \\server\share\x -> \??\UNC\server\share\x, \\?\C:\x ->
// \??\C:\x.
std::wstring NtPath(const std::wstring& full) {
  if (full.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + full.substr(4);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

bool WriteAll(HANDLE h, const char* p, size_t size, DWORD& code) {
  while (size > 0) {
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!WriteFile(h, p, chunk, &n, nullptr)) {
      code = ::GetLastError();
      return false;
    }
    if (n == 0) {
      code = ERROR_DISK_FULL;
      return false;
    }
    p += n;
    size -= n;
  }
  return true;
}

bool SeekTo(HANDLE h, uint64_t offset) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != FALSE;
}

// Writes bytes as the whole contents of h and flushes them to the disk; 0 or
// the system's code.
DWORD WriteWhole(HANDLE h, std::string_view bytes) {
  DWORD code = 0;
  if (!SeekTo(h, 0)) return ::GetLastError();
  if (!WriteAll(h, bytes.data(), bytes.size(), code)) return code;
  // Shorter than the reservation: the rest goes.
  if (!SeekTo(h, bytes.size()) || !SetEndOfFile(h)) return ::GetLastError();
  if (!FlushFileBuffers(h)) return ::GetLastError();
  return 0;
}

// Deletes the file behind h, whatever its name is by now, and closes h.
void DeleteAndClose(HANDLE h) {
  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = TRUE;
  SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
  CloseHandle(h);
}

// Renames the file behind h to the full path target, replacing what has that
// name. FILE_RENAME_INFO ends in the name, so it is built in a buffer of its
// own size.
bool RenameTo(HANDLE h, const std::wstring& target, DWORD& code) {
  const std::wstring name = NtPath(target);
  const size_t bytes = offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> buffer(bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  if (SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(bytes))) return true;
  code = ::GetLastError();
  return false;
}

}  // namespace

struct ReplacementFile::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;  // open until committed or given up
  std::wstring target;              // full path, UTF-16
  std::string target_name;          // the same in UTF-8, for messages
  std::string temporary;            // full path in UTF-8, beside target
};

std::unique_ptr<ReplacementFile> ReplacementFile::Create(const std::string& target, size_t reserve) {
  auto impl = std::make_unique<Impl>();
  impl->target = FullPath(win32::Widen(target));
  impl->target_name = win32::Narrow(impl->target);
  const size_t cut = impl->target.find_last_of(L"\\/") + 1;  // a full path has one
  const std::wstring folder = impl->target.substr(0, cut);
  const std::wstring name = impl->target.substr(cut);
  std::wstring temporary;
  DWORD code = 0;
  // A taken name (a chance of one in 2^64) draws another.
  for (int attempt = 0; attempt < 8; ++attempt) {
    temporary = folder + L"." + name + L"." + RandomTag() + L".tmp";
    impl->h = CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (impl->h != INVALID_HANDLE_VALUE) break;
    code = ::GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
  }
  impl->temporary = win32::Narrow(temporary);
  if (impl->h == INVALID_HANDLE_VALUE) Fail("Cannot create file", impl->temporary, code);
  // Written out, the reserved bytes hold their clusters: overwriting them
  // later needs no new room.
  if (reserve > 0) {
    const std::vector<char> zeros(reserve, '\0');
    if (!WriteAll(impl->h, zeros.data(), zeros.size(), code)) {
      DeleteAndClose(impl->h);
      impl->h = INVALID_HANDLE_VALUE;
      Fail("Cannot create file", impl->temporary, code);
    }
  }
  return std::unique_ptr<ReplacementFile>(new ReplacementFile(std::move(impl)));
}

ReplacementFile::ReplacementFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ReplacementFile::~ReplacementFile() {
  if (impl_->h != INVALID_HANDLE_VALUE) DeleteAndClose(impl_->h);
}

const std::string& ReplacementFile::TemporaryName() const { return impl_->temporary; }

void ReplacementFile::Commit(std::string_view bytes) {
  const HANDLE h = impl_->h;
  impl_->h = INVALID_HANDLE_VALUE;  // whatever happens, this call lets go of it
  DWORD code = WriteWhole(h, bytes);
  if (code != 0) {
    DeleteAndClose(h);
    Fail("Error writing file", impl_->temporary, code);
  }
  NoteSynced(impl_->temporary);
  // The replacement is seen as the target was: not hidden.
  FILE_BASIC_INFO basic{};  // times 0: left as they are
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) {
    code = ::GetLastError();
    DeleteAndClose(h);
    Fail("Error writing file", impl_->temporary, code);
  }
  if (!RenameTo(h, impl_->target, code)) {
    DeleteAndClose(h);
    throw FileError("Cannot rename \"" + impl_->temporary + "\" to \"" + impl_->target_name + "\". " +
                        win32::SystemMessage(code),
                    static_cast<int>(code));
  }
  // The handle now names the target; closing it leaves the file there.
  CloseHandle(h);
}

void ReplaceFileContents(const std::string& target, std::string_view bytes) {
  ReplacementFile::Create(target, bytes.size())->Commit(bytes);
}

}  // namespace platform
