// POSIX realisation of logconvert's files.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "tools/convert_io.h"

namespace tools {
namespace {

std::string Reason(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return strerror_r(code, buf, sizeof buf);
}

[[noreturn]] void Fail(const char* what, const std::string& path, int code) {
  throw ConvertError(std::string(what) + " \"" + path + "\": " + Reason(code));
}

// Moves a descriptor that landed on 0, 1 or 2 (a standard stream the process
// was started without) above them, so that nothing written to a standard
// stream reaches the converter's files and standard output is never taken
// for one of them. Returns the descriptor to use, -1 with errno on failure.
int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int code = errno;
  close(fd);
  errno = code;
  return moved;
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return AboveStandardStreams(fd);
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

// The folder part of path ("." for a bare name) and the name part.
void SplitPath(const std::string& path, std::string& dir, std::string& base) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    dir = ".";
    base = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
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

InputFile::InputFile(const std::string& path) : path_(path == "-" ? "standard input" : path) {
  if (path == "-") {
    // A descriptor of our own above the standard three, as for every file.
    fd_ = fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) Fail("cannot read", path_, errno);
  } else {
    fd_ = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd_ < 0) Fail("cannot open", path, errno);
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    const int code = errno;
    close(fd_);
    Fail("cannot open", path, code);
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd_);
    Fail("cannot read", path, EISDIR);
  }
  size_ = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  device_ = static_cast<uint64_t>(st.st_dev);
  inode_ = static_cast<uint64_t>(st.st_ino);
}

InputFile::~InputFile() {
  if (fd_ >= 0) close(fd_);
}

size_t InputFile::ReadFull(void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd_, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot read", path_, errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool InputFile::IsSameFile(const std::string& path) const {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device_ && static_cast<uint64_t>(st.st_ino) == inode_;
}

bool InputFile::IsStandardOutput() const {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == device_ &&
         static_cast<uint64_t>(st.st_ino) == inode_;
}

OutputFile::OutputFile(std::string name, int fd, Kind kind)
    : name_(std::move(name)), fd_(fd), kind_(kind) {}

std::unique_ptr<OutputFile> OutputFile::Create(const std::string& path, bool overwrite) {
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) Fail("cannot create", path, errno);
  if (exists && S_ISDIR(st.st_mode)) Fail("cannot create", path, EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or FIFO takes the text as it comes; there is nothing to
    // replace and nothing to remove.
    const int fd = OpenRetrying(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) Fail("cannot create", path, errno);
    return std::unique_ptr<OutputFile>(new OutputFile(path, fd, Kind::kDirect));
  }
  struct stat link_st;
  const bool is_link = lstat(path.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode);
  // A link that names nothing is an existing name all the same.
  if ((exists || is_link) && !overwrite) {
    throw ConvertError("\"" + path + "\" exists; use --force to overwrite it");
  }

  // A link is followed: the file it names is the one replaced.
  std::string target = path;
  if (exists && is_link) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) Fail("cannot create", path, errno);
    target = resolved;
    free(resolved);
  }

  int lock_fd = -1;
  if (exists) {
    // The file being replaced must not be a log that a logger still writes;
    // its lock is held until the new text has replaced it.
    lock_fd = OpenRetrying(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (lock_fd < 0 && errno == EACCES) {
      lock_fd = OpenRetrying(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    }
    if (lock_fd < 0) Fail("cannot create", path, errno);
    while (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      close(lock_fd);
      if (code == EWOULDBLOCK) {
        throw ConvertError("cannot create \"" + path +
                           "\": the file is being written by another process");
      }
      Fail("cannot create", path, code);
    }
  }

  std::string dir, base;
  SplitPath(target, dir, base);
  if (base.size() > 200) base.resize(200);  // room for the suffix within a name's limit
  std::unique_ptr<OutputFile> out(new OutputFile(path, -1, Kind::kReplace));
  out->target_ = target;
  out->lock_fd_ = lock_fd;
  out->overwrite_ = overwrite;
  // A hidden name beside the output, unique to this process and attempt.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned long stamp = static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(getpid());
  for (int attempt = 0;; ++attempt) {
    char suffix[64];
    snprintf(suffix, sizeof suffix, ".logconvert-%ld-%lx", static_cast<long>(getpid()), stamp);
    std::string temp = (dir == "/" ? "/" : dir + "/") + "." + base + suffix;
    int code = 0;
    {
      InterruptsBlocked blocked;
      const int fd = OpenRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        out->temp_ = std::move(temp);
        out->fd_ = fd;
        g_partial_output.store(out->temp_.c_str());
      } else {
        code = errno;
      }
    }
    if (code == 0) break;
    if (code != EEXIST || attempt == 100) Fail("cannot create", path, code);
    stamp = stamp * 6364136223846793005ul + 1442695040888963407ul;
  }
  if (exists) {
    // The replacement keeps the permission bits of the file it replaces, and
    // its owner and group where this process may set them.
    if (fchown(out->fd_, st.st_uid, st.st_gid) != 0) {
      // Not permitted: the new file is this process's own.
    }
    fchmod(out->fd_, st.st_mode & 07777);
  }
  // Another logconvert or a logger sees the file as being written.
  while (flock(out->fd_, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
  }
  return out;
}

std::unique_ptr<OutputFile> OutputFile::StandardOutput() {
  if (fcntl(STDOUT_FILENO, F_GETFL) < 0) Fail("cannot write", "standard output", errno);
  return std::unique_ptr<OutputFile>(
      new OutputFile("standard output", STDOUT_FILENO, Kind::kStandardOutput));
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Write(const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", name_, errno);
    }
    if (n == 0) Fail("cannot write", name_, ENOSPC);
    p += n;
    size -= static_cast<size_t>(n);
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
    if (close(fd) != 0 && errno != EINTR) Fail("cannot write", name_, errno);
    return;
  }
  // The text reaches the disk before it takes the name, so a crash right
  // after cannot leave an empty file where the old one stood.
  if (fsync(fd_) != 0 && errno != EINVAL) {
    const int code = errno;
    Discard();
    Fail("cannot write", name_, code);
  }
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0 && errno != EINTR) {
    const int code = errno;
    Discard();
    Fail("cannot write", name_, code);
  }
  int code = 0;
  {
    InterruptsBlocked blocked;
    if (RenameInto(temp_, target_, overwrite_) != 0) {
      code = errno;
    } else {
      g_partial_output.store(nullptr);
      temp_.clear();
    }
  }
  if (code != 0) {
    Discard();
    if (code == EEXIST) {
      throw ConvertError("\"" + name_ + "\" exists; use --force to overwrite it");
    }
    Fail("cannot create", name_, code);
  }
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
}

void OutputFile::Discard() {
  if (fd_ >= 0 && kind_ != Kind::kStandardOutput) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    InterruptsBlocked blocked;
    unlink(temp_.c_str());
    g_partial_output.store(nullptr);
    temp_.clear();
  }
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void ReportFileSizeLimitAsError() {
  // Ignored, SIGXFSZ leaves write() to fail with EFBIG ("File too large").
  signal(SIGXFSZ, SIG_IGN);
}

void RemovePartialOutputOnInterrupt() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int sig : kInterrupts) sigaddset(&action.sa_mask, sig);
  for (int sig : kInterrupts) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace tools
