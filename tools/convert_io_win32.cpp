// Windows realisation of logconvert's files: CreateFileW with UTF-16 names,
// wrapped in C runtime descriptors in binary mode. A file's identity is its
// volume serial number and file index. Standard output is switched to binary
// mode, or every LF would reach the file as CR LF.
//
// A regular output is written to a temporary file in the output's folder and
// moved onto the output's name by MoveFileExW at Commit; a failure, Discard
// or a console interrupt (Ctrl-C, Ctrl-Break, the console closing) deletes
// it. The file being replaced is held open, readers only, until then: a
// logger that writes it refuses this holder, and a file a logger writes
// refuses it with a sharing violation.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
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

[[noreturn]] void FailBusy(const std::string& path) {
  throw ConvertError("cannot create \"" + path + "\": the file is being written by another process");
}

[[noreturn]] void FailExists(const std::string& path) {
  throw ConvertError("\"" + path + "\" exists; use --force to overwrite it");
}

bool IsBusy(DWORD code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION; }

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

// A name in the device namespace (\\.\NAME, a pipe's \\.\pipe\NAME): written directly.
bool IsDeviceName(const std::string& path) {
  if (path.size() < 4) return false;
  const bool sep0 = path[0] == '\\' || path[0] == '/';
  const bool sep1 = path[1] == '\\' || path[1] == '/';
  const bool sep3 = path[3] == '\\' || path[3] == '/';
  return sep0 && sep1 && path[2] == '.' && sep3;
}

// Everything up to the last separator (or drive colon) of path, and the name
// after it.
void SplitPath(const std::string& path, std::string& prefix, std::string& base) {
  const size_t cut = path.find_last_of("\\/:");
  prefix = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  base = cut == std::string::npos ? path : path.substr(cut + 1);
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
  return platform::win32::Narrow(buf);
}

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

InputFile::InputFile(const std::string& path) : path_(path == "-" ? "standard input" : path) {
  if (path == "-") {
    // A descriptor of our own, in binary mode: the log's bytes unchanged.
    fd_ = GetStdHandle(STD_INPUT_HANDLE) == nullptr || GetStdHandle(STD_INPUT_HANDLE) == INVALID_HANDLE_VALUE
              ? -1
              : _dup(0);
    if (fd_ < 0) Fail("cannot read", path_, ERROR_INVALID_HANDLE);
    _setmode(fd_, _O_BINARY);
    const HANDLE in = OsHandle(fd_);
    if (Identity(in, &device_, &inode_)) {
      LARGE_INTEGER size{};
      if (GetFileSizeEx(in, &size)) size_ = static_cast<uint64_t>(size.QuadPart);
    }
    return;
  }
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
  // Opening a pipe's name would take its instance as a client: a device or
  // pipe is never the input's file anyway.
  if (IsDeviceName(path)) return false;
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

OutputFile::OutputFile(std::string name, int fd, Kind kind) : name_(std::move(name)), fd_(fd), kind_(kind) {}

std::unique_ptr<OutputFile> OutputFile::Create(const std::string& path, bool overwrite) {
  const std::wstring wide = platform::win32::Widen(path);
  if (IsDeviceName(path)) {
    // A device or pipe takes the text as it comes; there is nothing to
    // replace and nothing to remove.
    const HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) Fail("cannot create", path, ::GetLastError());
    return std::unique_ptr<OutputFile>(
        new OutputFile(path, Descriptor(h, _O_WRONLY, "cannot create", path), Kind::kDirect));
  }
  // The name itself, a link not followed: a link to nothing exists as well.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  const bool named = attributes != INVALID_FILE_ATTRIBUTES;
  if (!named) {
    const DWORD code = ::GetLastError();
    if (IsBusy(code)) FailBusy(path);
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) Fail("cannot create", path, code);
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
      if (!overwrite) FailExists(path);
      if (IsBusy(code)) FailBusy(path);
      Fail("cannot create", path, code);
    }
  }
  std::string target = path;
  if (exists) {
    const DWORD type = GetFileType(probe);
    if (type != FILE_TYPE_DISK) {
      CloseHandle(probe);
      const HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) Fail("cannot create", path, ::GetLastError());
      return std::unique_ptr<OutputFile>(
          new OutputFile(path, Descriptor(h, _O_WRONLY, "cannot create", path), Kind::kDirect));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    GetFileInformationByHandle(probe, &info);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      CloseHandle(probe);
      Fail("cannot create", path, ERROR_DIRECTORY);
    }
    // A link is followed: the file it names is the one replaced.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      const std::string resolved = FinalPath(probe);
      if (!resolved.empty()) target = resolved;
    }
    CloseHandle(probe);
  }
  if (named && !overwrite) FailExists(path);

  int lock_fd = -1;
  if (exists) {
    // The file being replaced must not be a log that a logger still writes;
    // it is held, readers only, until the new text replaces it.
    const std::wstring wide_target = platform::win32::Widen(target);
    HANDLE lock = CreateFileW(wide_target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (lock == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
      lock = CreateFileW(wide_target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (lock == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      if (IsBusy(code)) FailBusy(path);
      Fail("cannot create", path, code);
    }
    lock_fd = Descriptor(lock, _O_RDONLY, "cannot create", path);
  }

  std::string prefix, base;
  SplitPath(target, prefix, base);
  if (base.size() > 200) base.resize(200);  // room for the suffix within a name's limit
  std::unique_ptr<OutputFile> out(new OutputFile(path, -1, Kind::kReplace));
  out->target_ = target;
  out->lock_fd_ = lock_fd;
  out->overwrite_ = overwrite;
  // A name beside the output, unique to this process and attempt.
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  unsigned long long stamp = static_cast<unsigned long long>(now.QuadPart) ^ GetCurrentProcessId();
  for (int attempt = 0;; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".logconvert-%lu-%llx", static_cast<unsigned long>(GetCurrentProcessId()),
                  stamp);
    std::string temp = prefix + "." + base + suffix;
    const std::wstring wide_temp = platform::win32::Widen(temp);
    DWORD code = 0;
    {
      PartialLocked locked;
      // Shared for deletion, so the interrupt handler can delete it while
      // it is open.
      const HANDLE h = CreateFileW(wide_temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
        if (fd < 0) {
          CloseHandle(h);
          DeleteFileW(wide_temp.c_str());
          code = ERROR_TOO_MANY_OPEN_FILES;
        } else {
          out->temp_ = std::move(temp);
          out->fd_ = fd;
          delete g_partial_output;
          g_partial_output = new std::wstring(wide_temp);
        }
      } else {
        code = ::GetLastError();
      }
    }
    if (code == 0) break;
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt == 100) {
      Fail("cannot create", path, code);
    }
    stamp = stamp * 6364136223846793005ull + 1442695040888963407ull;
  }
  return out;
}

std::unique_ptr<OutputFile> OutputFile::StandardOutput() {
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  const int fd = _fileno(stdout);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || fd < 0 || _get_osfhandle(fd) == -1) {
    Fail("cannot write", "standard output", ERROR_INVALID_HANDLE);
  }
  _setmode(fd, _O_BINARY);
  return std::unique_ptr<OutputFile>(new OutputFile("standard output", fd, Kind::kStandardOutput));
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
  if (kind_ == Kind::kStandardOutput) {
    fd_ = -1;  // left open for the process
    return;
  }
  if (kind_ == Kind::kDirect) {
    const int fd = fd_;
    fd_ = -1;
    _close(fd);
    return;
  }
  // The text reaches the disk before it takes the name, so a crash right
  // after cannot leave an empty file where the old one stood.
  if (!FlushFileBuffers(OsHandle(fd_))) {
    const DWORD code = ::GetLastError();
    Discard();
    Fail("cannot write", name_, code);
  }
  _close(fd_);
  fd_ = -1;
  // The held file must be closed before its name can be replaced; a logger
  // that opens it in between makes the move fail as busy below.
  if (lock_fd_ >= 0) _close(lock_fd_);
  lock_fd_ = -1;
  DWORD code = 0;
  {
    PartialLocked locked;
    const std::wstring wide_temp = platform::win32::Widen(temp_);
    const std::wstring wide_target = platform::win32::Widen(target_);
    if (!MoveFileExW(wide_temp.c_str(), wide_target.c_str(),
                     (overwrite_ ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH)) {
      code = ::GetLastError();
    } else {
      ForgetPartial(wide_temp);
      temp_.clear();
    }
  }
  if (code != 0) {
    Discard();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) FailExists(name_);
    if (IsBusy(code)) FailBusy(name_);
    Fail("cannot create", name_, code);
  }
}

void OutputFile::Discard() {
  if (fd_ >= 0 && kind_ != Kind::kStandardOutput) _close(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    PartialLocked locked;
    const std::wstring wide_temp = platform::win32::Widen(temp_);
    DeleteFileW(wide_temp.c_str());
    ForgetPartial(wide_temp);
    temp_.clear();
  }
  if (lock_fd_ >= 0) _close(lock_fd_);
  lock_fd_ = -1;
}

bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// Windows has no per-process file-size limit: a write past any limit of the
// disk simply fails and is reported.
void ReportFileSizeLimitAsError() {}

void RemovePartialOutputOnInterrupt() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

}  // namespace tools
