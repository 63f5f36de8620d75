// POSIX realisation of the log-file stream.
//
// The sharing modes are enforced between cooperating processes with flock()
// exclusive locks, taken without blocking: "no sharing" while the file is
// created and emptied, "readers only" while it is held open for writing.
// Plain readers take no lock and may read the file while it grows. flock
// belongs to the open file description, so two opens inside one process
// exclude each other too.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/log_file.h"
#include "platform/posix_files.h"

namespace platform {

namespace {

constexpr const char* kSharingViolation =
    "The process cannot access the file because it is being used by another process";

[[noreturn]] void Fail(const char* what, const std::string& full_name, int code, const std::string& reason) {
  throw FileError(std::string(what) + " \"" + full_name + "\". " + reason, code);
}

[[noreturn]] void Fail(const char* what, const std::string& full_name, int code) {
  Fail(what, full_name, code, posix::SystemReason(code));
}

// A write past the process's file-size limit raises SIGXFSZ, whose default
// ends the whole program; Write's contract is a FileError ("File too large")
// and a file that keeps the bytes written before. So every open for writing
// sets the signal to ignored unless the program has installed a handler of
// its own: write() then fails with EFBIG.
void IgnoreFileSizeSignal() {
  struct sigaction current {};
  if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
      (current.sa_flags & SA_SIGINFO) == 0) {
    signal(SIGXFSZ, SIG_IGN);
  }
}

// Takes the exclusive lock on fd without waiting. When it cannot (another
// holder has it, or flock fails), closes fd and throws the FileError of
// what: the sharing violation's text when the lock is held elsewhere, the
// system's reason otherwise.
void LockOrFail(int fd, const char* what, const std::string& full_name) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int code = errno;
    close(fd);
    if (code == EWOULDBLOCK) Fail(what, full_name, code, kSharingViolation);
    Fail(what, full_name, code);
  }
}

}  // namespace

struct LogFile::Impl {
  int fd = -1;
  std::string full_name;
  uint64_t length = 0;  // the write position: every byte appended so far
};

void LogFile::CreateAnew(const std::string& path) {
  const std::string full_name = posix::AbsolutePath(path);
  // No O_TRUNC: the file is emptied only once the lock shows nobody holds it.
  const int fd = posix::OpenRetrying(full_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) Fail("Cannot create file", full_name, errno);
  LockOrFail(fd, "Cannot create file", full_name);
  int rc;
  do {
    rc = ftruncate(fd, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int code = errno;
    close(fd);
    Fail("Cannot create file", full_name, code);
  }
  close(fd);  // releases the lock
}

bool LogFile::CreateExclusive(const std::string& path) {
  const std::string full_name = posix::AbsolutePath(path);
  const int fd = posix::OpenRetrying(full_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    Fail("Cannot create file", full_name, errno);
  }
  // The file is new and empty; the lock keeps the "no sharing" of the
  // creation against a cooperating process that reaches it by name.
  LockOrFail(fd, "Cannot create file", full_name);
  close(fd);  // releases the lock
  return true;
}

std::unique_ptr<LogFile> LogFile::OpenForWriting(const std::string& path) {
  IgnoreFileSizeSignal();
  auto impl = std::make_unique<Impl>();
  impl->full_name = posix::AbsolutePath(path);
  impl->fd = posix::OpenRetrying(impl->full_name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (impl->fd < 0) Fail("Cannot open file", impl->full_name, errno);
  LockOrFail(impl->fd, "Cannot open file", impl->full_name);
  return std::unique_ptr<LogFile>(new LogFile(std::move(impl)));
}

std::unique_ptr<LogFile> LogFile::CreateNew(const std::string& path) {
  IgnoreFileSizeSignal();
  auto impl = std::make_unique<Impl>();
  impl->full_name = posix::AbsolutePath(path);
  // O_EXCL never follows a link at the name and fails for anything there;
  // the descriptor made here is the one written through, so nothing can
  // swap another file in under the name between creation and writing.
  impl->fd = posix::OpenRetrying(impl->full_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (impl->fd < 0) {
    if (errno == EEXIST) return nullptr;
    Fail("Cannot create file", impl->full_name, errno);
  }
  // The one lock stands for both modes: "no sharing" while the file is new,
  // "readers only" while it is written.
  LockOrFail(impl->fd, "Cannot create file", impl->full_name);
  return std::unique_ptr<LogFile>(new LogFile(std::move(impl)));
}

LogFile::LogFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LogFile::~LogFile() {
  if (impl_ && impl_->fd >= 0) close(impl_->fd);  // the lock goes with it
}

void LogFile::Write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    const ssize_t n = write(impl_->fd, p, left);
    int code = 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      code = errno;
    } else if (n == 0) {
      code = ENOSPC;  // accepts no more
    }
    if (code != 0) {
      // All or nothing: the part of this call that reached the file goes
      // again, so the file ends where the last whole write ended.
      if (left != size) {
        int rc;
        do {
          rc = ftruncate(impl_->fd, static_cast<off_t>(impl_->length));
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) lseek(impl_->fd, static_cast<off_t>(impl_->length), SEEK_SET);
      }
      Fail("Error writing file", impl_->full_name, code);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  impl_->length += size;
}

uint64_t LogFile::Length() const { return impl_->length; }

void LogFile::Sync() {
  int rc;
  do {
    rc = fdatasync(impl_->fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) Fail("Error writing file", impl_->full_name, errno);
  NoteSynced(impl_->full_name);
}

bool LogFile::IsGone() const {
  struct stat st {};
  return fstat(impl_->fd, &st) == 0 && st.st_nlink == 0;
}

const std::string& LogFile::FullName() const { return impl_->full_name; }

}  // namespace platform
