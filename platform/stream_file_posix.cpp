// POSIX backend of the tools' files (stream_file_backend.h): descriptors
// kept above the three standard streams, advisory locks (flock) against a
// logger that still writes a file, an O_EXCL temporary file renamed with
// RENAME_NOREPLACE (or link() where the file system lacks it), the
// interrupt signals removing the partial output, SIGXFSZ ignored.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/posix_files.h"
#include "platform/stream_file.h"
#include "platform/stream_file_backend.h"

namespace platform {

namespace stream_backend {
namespace {

// Moves a descriptor that landed on 0, 1 or 2 (a standard stream the process
// was started without) above them, so that nothing written to a standard
// stream reaches the tools' files and standard output is never taken for
// one of them. Returns the descriptor to use, -1 with errno on failure.
int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int code = errno;
  close(fd);
  errno = code;
  return moved;
}

int OpenAbove(const char* path, int flags, mode_t mode = 0) {
  return AboveStandardStreams(posix::OpenRetrying(path, flags, mode));
}

int Fd(NativeFile file) { return static_cast<int>(file); }

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The temporary file being written, for the interrupt handler. Set and
// cleared only with the interrupt signals blocked, so the handler sees a path
// exactly while the file exists under it.
std::atomic<const char*> g_partial_output{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "used in a signal handler");

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Blocks the interrupt signals for its lifetime.
class InterruptsBlocked {
 public:
  InterruptsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kInterrupts) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~InterruptsBlocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  InterruptsBlocked(const InterruptsBlocked&) = delete;
  InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

 private:
  sigset_t old_;
};

extern "C" void OnInterrupt(int sig) {
  const int saved = errno;
  if (const char* path = g_partial_output.load()) unlink(path);
  // Ends the process by the same signal once the handler returns, so the
  // parent sees the conventional status (a shell's 128 + signal number).
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved;
}

// Renames temp onto target; without replace, an existing target is refused
// with EEXIST and left alone.
int RenameInto(const std::string& temp, const std::string& target, bool replace) {
  if (replace) return rename(temp.c_str(), target.c_str());
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the no-replace rename: link() refuses an existing
  // name as well.
  if (link(temp.c_str(), target.c_str()) != 0) return -1;
  unlink(temp.c_str());
  return 0;
}

}  // namespace

const char* const kPathSeparators = "/";

std::string SystemReason(int code) { return posix::SystemReason(code); }

size_t ReadSome(NativeFile file, void* data, size_t size, const std::string& name) {
  for (;;) {
    const ssize_t n = read(Fd(file), data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) Fail("cannot read", name, errno);
  }
}

size_t WriteSome(NativeFile file, const void* data, size_t size, const std::string& name) {
  for (;;) {
    const ssize_t n = write(Fd(file), data, size);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) Fail("cannot write", name, ENOSPC);
    if (errno != EINTR) Fail("cannot write", name, errno);
  }
}

void Close(NativeFile file) { close(Fd(file)); }

int CloseReporting(NativeFile file) { return close(Fd(file)) != 0 && errno != EINTR ? errno : 0; }

int SyncData(NativeFile file) {
  // EINVAL: a file that cannot be synced (a special file): nothing to wait for.
  return fsync(Fd(file)) != 0 && errno != EINVAL ? errno : 0;
}

std::optional<FileIdentity> IdentityOfPath(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return IdentityOf(st);
}

std::optional<FileIdentity> IdentityOfStandardOutput() {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return IdentityOf(st);
}

uint64_t ProcessId() { return static_cast<uint64_t>(getpid()); }

uint64_t TemporaryStamp() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(getpid());
}

int CreateTemporary(OutputFile::Impl& out, const std::string& temp) {
  InterruptsBlocked blocked;
  const int fd = OpenAbove(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  out.temp = temp;
  out.file = fd;
  g_partial_output.store(out.temp.c_str());
  return 0;
}

bool IsExists(int code) { return code == EEXIST; }

bool IsBusy(int) { return false; }

int MoveIntoPlace(OutputFile::Impl& out) {
  InterruptsBlocked blocked;
  if (RenameInto(out.temp, out.target, out.overwrite) != 0) return errno;
  g_partial_output.store(nullptr);
  out.temp.clear();
  return 0;
}

void RemoveTemporary(OutputFile::Impl& out) {
  InterruptsBlocked blocked;
  unlink(out.temp.c_str());
  g_partial_output.store(nullptr);
  out.temp.clear();
}

}  // namespace stream_backend

using stream_backend::Fail;

InputFile::InputFile(const std::string& path) : impl_(std::make_unique<Impl>()) {
  impl_->name = path == "-" ? "standard input" : path;
  int fd;
  if (path == "-") {
    // A descriptor of our own above the standard three, as for every file.
    fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) Fail("cannot read", impl_->name, errno);
  } else {
    fd = stream_backend::OpenAbove(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("cannot open", path, errno);
  }
  impl_->file = fd;  // closed with impl_ from here on, also when this throws
  struct stat st;
  if (fstat(fd, &st) != 0) Fail("cannot open", path, errno);
  if (S_ISDIR(st.st_mode)) Fail("cannot read", path, EISDIR);
  impl_->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  impl_->identity = stream_backend::IdentityOf(st);
}

std::unique_ptr<OutputFile> OutputFile::Create(const std::string& path, bool overwrite, const std::string& writer) {
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) Fail("cannot create", path, errno);
  if (exists && S_ISDIR(st.st_mode)) Fail("cannot create", path, EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or FIFO takes the text as it comes; there is nothing to
    // replace and nothing to remove.
    const int fd = stream_backend::OpenAbove(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) Fail("cannot create", path, errno);
    auto impl = std::make_unique<Impl>(path, Impl::Kind::kDirect);
    impl->file = fd;
    return std::unique_ptr<OutputFile>(new OutputFile(std::move(impl)));
  }
  struct stat link_st;
  const bool is_link = lstat(path.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode);
  // A link that names nothing is an existing name all the same.
  if ((exists || is_link) && !overwrite) stream_backend::FailExists(path);

  // A link is followed: the file it names is the one replaced.
  std::string target = path;
  if (exists && is_link) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) Fail("cannot create", path, errno);
    target = resolved;
    free(resolved);
  }

  // From here the output's destructor closes and removes what it holds.
  std::unique_ptr<OutputFile> out(new OutputFile(std::make_unique<Impl>(path, Impl::Kind::kReplace)));
  Impl& o = *out->impl_;
  o.target = target;
  o.overwrite = overwrite;
  if (exists) {
    // The file being replaced must not be a log that a logger still writes;
    // its lock is held until the new text has replaced it.
    int fd = stream_backend::OpenAbove(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == EACCES) fd = stream_backend::OpenAbove(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) Fail("cannot create", path, errno);
    o.held = fd;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) stream_backend::FailBusy(path);
      Fail("cannot create", path, errno);
    }
  }
  stream_backend::CreateTemporaryBeside(o, writer);
  const int fd = static_cast<int>(o.file);
  if (exists) {
    // The replacement keeps the permission bits of the file it replaces, and
    // its owner and group where this process may set them.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Not permitted: the new file is this process's own.
    }
    fchmod(fd, st.st_mode & 07777);
  }
  // Another logconvert or a logger sees the file as being written.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
  }
  return out;
}

std::unique_ptr<OutputFile> OutputFile::StandardOutput() {
  if (fcntl(STDOUT_FILENO, F_GETFL) < 0) Fail("cannot write", "standard output", errno);
  auto impl = std::make_unique<Impl>("standard output", Impl::Kind::kStandardOutput);
  impl->file = STDOUT_FILENO;
  return std::unique_ptr<OutputFile>(new OutputFile(std::move(impl)));
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void ReportFileSizeLimitAsError() {
  // Ignored, SIGXFSZ leaves write() to fail with EFBIG ("File too large").
  signal(SIGXFSZ, SIG_IGN);
}

void RemovePartialOutputOnInterrupt() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = stream_backend::OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int sig : stream_backend::kInterrupts) sigaddset(&action.sa_mask, sig);
  for (int sig : stream_backend::kInterrupts) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace platform
