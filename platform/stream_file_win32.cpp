// Windows backend of the tools' files (stream_file_backend.h): CreateFileW
// with UTF-16 names, a file's identity its volume serial number and file
// index, standard output switched to binary mode (or every LF would reach
// the file as CR LF).
//
// A regular output is written to a temporary file in the output's folder and
// moved onto the output's name by MoveFileExW at Commit; a failure, Discard
// or a console interrupt (Ctrl-C, Ctrl-Break, the console closing) deletes
// it. The file being replaced is held open, readers only, until just before
// the move: a logger that writes it refuses this holder, and a file a logger
// writes refuses it with a sharing violation.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/stream_file.h"
#include "platform/stream_file_backend.h"
#include "platform/win32_text.h"

namespace platform {

namespace stream_backend {
namespace {

HANDLE Handle(NativeFile file) { return reinterpret_cast<HANDLE>(file); }
NativeFile Native(HANDLE h) { return reinterpret_cast<NativeFile>(h); }
int Code(DWORD code) { return static_cast<int>(code); }

[[noreturn]] void FailLast(const char* what, const std::string& name) { Fail(what, name, Code(::GetLastError())); }

// Volume serial and file index of an open disk file; none for anything else.
std::optional<FileIdentity> Identity(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The size of a disk file; 0 for anything else.
uint64_t DiskFileSize(HANDLE h) {
  LARGE_INTEGER size{};
  return Identity(h) && GetFileSizeEx(h, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
}

// A name in the device namespace (\\.\NAME, a pipe's \\.\pipe\NAME): written directly.
bool IsDeviceName(const std::string& path) {
  if (path.size() < 4) return false;
  const bool sep0 = path[0] == '\\' || path[0] == '/';
  const bool sep1 = path[1] == '\\' || path[1] == '/';
  const bool sep3 = path[3] == '\\' || path[3] == '/';
  return sep0 && sep1 && path[2] == '.' && sep3;
}

// The final path of an open file, without the \\?\ prefix where it is a
// plain drive path; "" when the system cannot say.
std::string FinalPath(HANDLE h) {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    buf = L"\\\\" + buf.substr(8);
  } else if (buf.rfind(L"\\\\?\\", 0) == 0 && buf.size() > 6 && buf[5] == L':') {
    buf = buf.substr(4);
  }
  return win32::Narrow(buf);
}

// A device or pipe, or another file that is no disk file, opened for writing.
std::unique_ptr<OutputFile::Impl> OpenDirect(const std::string& path, const std::wstring& wide) {
  const HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) FailLast("cannot create", path);
  auto impl = std::make_unique<OutputFile::Impl>(path, OutputFile::Impl::Kind::kDirect);
  impl->file = Native(h);
  return impl;
}

// The temporary file being written, for the console control handler, which
// runs on a thread of its own: set, cleared and used only under g_partial_lock,
// so the handler never deletes a file that has just taken the output's name.
// Like the POSIX handler, it knows the latest output being written.
SRWLOCK g_partial_lock = SRWLOCK_INIT;
std::wstring* g_partial_output = nullptr;

class PartialLocked {
 public:
  PartialLocked() { AcquireSRWLockExclusive(&g_partial_lock); }
  ~PartialLocked() { ReleaseSRWLockExclusive(&g_partial_lock); }
  PartialLocked(const PartialLocked&) = delete;
  PartialLocked& operator=(const PartialLocked&) = delete;
};

// Under g_partial_lock: the handler no longer knows name.
void ForgetPartial(const std::wstring& name) {
  if (g_partial_output != nullptr && *g_partial_output == name) {
    delete g_partial_output;
    g_partial_output = nullptr;
  }
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The lock stays held: the process is ending, and the main thread must
      // not move the deleted file's name into place meanwhile. The file was
      // opened with FILE_SHARE_DELETE, so it goes when its handle closes.
      AcquireSRWLockExclusive(&g_partial_lock);
      if (g_partial_output != nullptr) DeleteFileW(g_partial_output->c_str());
      return FALSE;  // the default handler ends the process as usual
    default:
      return FALSE;
  }
}

}  // namespace

const char* const kPathSeparators = "\\/:";

std::string SystemReason(int code) { return win32::SystemMessage(static_cast<DWORD>(code)); }

size_t ReadSome(NativeFile file, void* data, size_t size, const std::string& name) {
  const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  DWORD n = 0;
  if (!ReadFile(Handle(file), data, want, &n, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;  // the writer is done
    Fail("cannot read", name, Code(code));
  }
  return n;
}

size_t WriteSome(NativeFile file, const void* data, size_t size, const std::string& name) {
  const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  DWORD n = 0;
  if (!WriteFile(Handle(file), data, chunk, &n, nullptr)) FailLast("cannot write", name);
  if (n == 0) Fail("cannot write", name, Code(ERROR_DISK_FULL));
  return n;
}

void Close(NativeFile file) { CloseHandle(Handle(file)); }

int CloseReporting(NativeFile file) { return CloseHandle(Handle(file)) ? 0 : Code(::GetLastError()); }

int SyncData(NativeFile file) { return FlushFileBuffers(Handle(file)) ? 0 : Code(::GetLastError()); }

std::optional<FileIdentity> IdentityOfPath(const std::string& path) {
  // Opening a pipe's name would take its instance as a client: a device or
  // pipe is never the input's file anyway.
  if (IsDeviceName(path)) return std::nullopt;
  const std::wstring wide = win32::Widen(path);
  const HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::optional<FileIdentity> id = Identity(h);
  CloseHandle(h);
  return id;
}

std::optional<FileIdentity> IdentityOfStandardOutput() { return Identity(GetStdHandle(STD_OUTPUT_HANDLE)); }

uint64_t ProcessId() { return GetCurrentProcessId(); }

uint64_t TemporaryStamp() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now.QuadPart) ^ GetCurrentProcessId();
}

int CreateTemporary(OutputFile::Impl& out, const std::string& temp) {
  const std::wstring wide = win32::Widen(temp);
  PartialLocked locked;
  // Shared for deletion, so the interrupt handler can delete it while it is
  // open.
  const HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Code(::GetLastError());
  out.temp = temp;
  out.file = Native(h);
  delete g_partial_output;
  g_partial_output = new std::wstring(wide);
  return 0;
}

bool IsExists(int code) { return code == Code(ERROR_FILE_EXISTS) || code == Code(ERROR_ALREADY_EXISTS); }

bool IsBusy(int code) { return code == Code(ERROR_SHARING_VIOLATION) || code == Code(ERROR_LOCK_VIOLATION); }

int MoveIntoPlace(OutputFile::Impl& out) {
  // The held file must be closed before its name can be replaced; a logger
  // that opens it in between makes the move fail as busy.
  if (out.held != kNoFile) Close(std::exchange(out.held, kNoFile));
  const std::wstring wide_temp = win32::Widen(out.temp);
  const std::wstring wide_target = win32::Widen(out.target);
  PartialLocked locked;
  if (!MoveFileExW(wide_temp.c_str(), wide_target.c_str(),
                   (out.overwrite ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH)) {
    return Code(::GetLastError());
  }
  ForgetPartial(wide_temp);
  out.temp.clear();
  return 0;
}

void RemoveTemporary(OutputFile::Impl& out) {
  const std::wstring wide = win32::Widen(out.temp);
  PartialLocked locked;
  DeleteFileW(wide.c_str());
  ForgetPartial(wide);
  out.temp.clear();
}

}  // namespace stream_backend

using stream_backend::Fail;
using stream_backend::FailLast;

InputFile::InputFile(const std::string& path) : impl_(std::make_unique<Impl>()) {
  impl_->name = path == "-" ? "standard input" : path;
  if (path == "-") {
    // A handle of our own; read as the bytes stand.
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE own = nullptr;
    if (in == nullptr || in == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), in, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      Fail("cannot read", impl_->name, static_cast<int>(ERROR_INVALID_HANDLE));
    }
    impl_->file = stream_backend::Native(own);
  } else {
    const std::wstring wide = win32::Widen(path);
    // Readers and writers allowed: a log may still be growing.
    const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) FailLast("cannot open", path);
    impl_->file = stream_backend::Native(h);  // closed with impl_ from here on, also when this throws
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      Fail("cannot read", path, static_cast<int>(ERROR_DIRECTORY));
    }
  }
  const HANDLE h = stream_backend::Handle(impl_->file);
  impl_->identity = stream_backend::Identity(h);
  impl_->size = stream_backend::DiskFileSize(h);
}

std::unique_ptr<OutputFile> OutputFile::Create(const std::string& path, bool overwrite, const std::string& writer) {
  const std::wstring wide = win32::Widen(path);
  // A device or pipe takes the text as it comes; there is nothing to replace
  // and nothing to remove.
  if (stream_backend::IsDeviceName(path)) {
    return std::unique_ptr<OutputFile>(new OutputFile(stream_backend::OpenDirect(path, wide)));
  }
  // The name itself, a link not followed: a link to nothing exists as well.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  const bool named = attributes != INVALID_FILE_ATTRIBUTES;
  if (!named) {
    const DWORD code = ::GetLastError();
    if (stream_backend::IsBusy(static_cast<int>(code))) stream_backend::FailBusy(path);
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) Fail("cannot create", path, static_cast<int>(code));
  }
  // What it names, links followed; no access asked, so nothing is shared
  // away and no device is touched.
  const HANDLE probe = named ? CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                             : INVALID_HANDLE_VALUE;
  const bool exists = probe != INVALID_HANDLE_VALUE;
  if (named && !exists) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      // There, but not to be looked into (a link to nothing is looked past).
      if (!overwrite) stream_backend::FailExists(path);
      if (stream_backend::IsBusy(static_cast<int>(code))) stream_backend::FailBusy(path);
      Fail("cannot create", path, static_cast<int>(code));
    }
  }
  std::string target = path;
  if (exists) {
    if (GetFileType(probe) != FILE_TYPE_DISK) {
      CloseHandle(probe);
      return std::unique_ptr<OutputFile>(new OutputFile(stream_backend::OpenDirect(path, wide)));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    GetFileInformationByHandle(probe, &info);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      CloseHandle(probe);
      Fail("cannot create", path, static_cast<int>(ERROR_DIRECTORY));
    }
    // A link is followed: the file it names is the one replaced.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      const std::string resolved = stream_backend::FinalPath(probe);
      if (!resolved.empty()) target = resolved;
    }
    CloseHandle(probe);
  }
  if (named && !overwrite) stream_backend::FailExists(path);

  // From here the output's destructor closes and removes what it holds.
  std::unique_ptr<OutputFile> out(new OutputFile(std::make_unique<Impl>(path, Impl::Kind::kReplace)));
  Impl& o = *out->impl_;
  o.target = target;
  o.overwrite = overwrite;
  if (exists) {
    // The file being replaced must not be a log that a logger still writes;
    // it is held, readers only, until the new text replaces it.
    const std::wstring wide_target = win32::Widen(target);
    HANDLE held = CreateFileW(wide_target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
      held = CreateFileW(wide_target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (held == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      if (stream_backend::IsBusy(static_cast<int>(code))) stream_backend::FailBusy(path);
      Fail("cannot create", path, static_cast<int>(code));
    }
    o.held = stream_backend::Native(held);
  }
  stream_backend::CreateTemporaryBeside(o, writer);
  return out;
}

std::unique_ptr<OutputFile> OutputFile::StandardOutput() {
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  const int fd = _fileno(stdout);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || fd < 0 || _get_osfhandle(fd) == -1) {
    Fail("cannot write", "standard output", static_cast<int>(ERROR_INVALID_HANDLE));
  }
  // Whatever else reaches stdout through the C runtime keeps its bytes too.
  _setmode(fd, _O_BINARY);
  auto impl = std::make_unique<Impl>("standard output", Impl::Kind::kStandardOutput);
  impl->file = static_cast<stream_backend::NativeFile>(_get_osfhandle(fd));  // the process's: never closed here
  return std::unique_ptr<OutputFile>(new OutputFile(std::move(impl)));
}

bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// Windows has no per-process file-size limit: a write past any limit of the
// disk simply fails and is reported.
void ReportFileSizeLimitAsError() {}

void RemovePartialOutputOnInterrupt() { SetConsoleCtrlHandler(stream_backend::OnConsoleControl, TRUE); }

}  // namespace platform
