// POSIX realisation of logconvert's files.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

InputFile::InputFile(const std::string& path) : path_(path) {
  do {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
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

OutputFile::OutputFile(std::string name, int fd, bool removable)
    : name_(std::move(name)), fd_(fd), removable_(removable) {}

std::unique_ptr<OutputFile> OutputFile::Create(const std::string& path, bool overwrite) {
  // Without overwrite O_EXCL refuses an existing file atomically. With it the
  // file is emptied only after the lock shows no logger is writing it.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? 0 : O_EXCL);
  int fd;
  do {
    fd = open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) {
      throw ConvertError("\"" + path + "\" exists; use --force to overwrite it");
    }
    Fail("cannot create", path, errno);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int code = errno;
    close(fd);
    Fail("cannot create", path, code);
  }
  const bool regular = S_ISREG(st.st_mode);
  if (regular) {
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      close(fd);
      if (code == EWOULDBLOCK) {
        throw ConvertError("cannot create \"" + path +
                           "\": the file is being written by another process");
      }
      Fail("cannot create", path, code);
    }
    if (overwrite && ftruncate(fd, 0) != 0) {
      const int code = errno;
      close(fd);
      Fail("cannot create", path, code);
    }
  }
  return std::unique_ptr<OutputFile>(new OutputFile(path, fd, regular));
}

std::unique_ptr<OutputFile> OutputFile::StandardOutput() {
  return std::unique_ptr<OutputFile>(new OutputFile("standard output", STDOUT_FILENO, false));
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
  const int fd = fd_;
  fd_ = -1;
  removable_ = false;
  if (fd == STDOUT_FILENO) return;  // left open for the process
  if (close(fd) != 0 && errno != EINTR) {
    // The writes did not all reach the file: it is not kept.
    const int code = errno;
    unlink(name_.c_str());
    Fail("cannot write", name_, code);
  }
}

void OutputFile::Discard() {
  if (fd_ < 0) return;
  if (fd_ != STDOUT_FILENO) close(fd_);
  fd_ = -1;
  if (removable_) unlink(name_.c_str());
  removable_ = false;
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void ReportFileSizeLimitAsError() {
  // Ignored, SIGXFSZ leaves write() to fail with EFBIG ("File too large").
  signal(SIGXFSZ, SIG_IGN);
}

}  // namespace tools
