// POSIX realisation of the one-step replacement: a temporary file created
// with O_EXCL | O_NOFOLLOW under a random name beside the target, space
// reserved with posix_fallocate (or written out where the file system cannot
// allocate), fdatasync before rename(), fsync of the folder after it.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/log_file.h"
#include "platform/posix_files.h"
#include "platform/replace_file.h"

namespace platform {

namespace {

[[noreturn]] void Fail(const char* what, const std::string& name, int code) {
  throw FileError(std::string(what) + " \"" + name + "\". " + posix::SystemReason(code), code);
}

// 64 bits from the kernel's generator, as 16 hex digits: a name nobody can
// plant a link at beforehand.
std::string RandomTag() {
  unsigned char bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot create a temporary name for", "random bytes", errno);
    }
    got += static_cast<size_t>(n);
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string tag;
  for (unsigned char b : bytes) {
    tag += kDigits[b >> 4];
    tag += kDigits[b & 15];
  }
  return tag;
}

bool WriteAllAt(int fd, const char* p, size_t size, off_t offset, int& code) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, p, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      code = errno;
      return false;
    }
    if (n == 0) {
      code = ENOSPC;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Blocks for reserve bytes: allocated where the file system can, else
// written out as zeros (either way a later overwrite needs no new room).
bool Reserve(int fd, size_t reserve, int& code) {
  if (reserve == 0) return true;
  const int rc = posix_fallocate(fd, 0, static_cast<off_t>(reserve));
  if (rc == 0) return true;
  if (rc != EOPNOTSUPP && rc != EINVAL) {
    code = rc;
    return false;
  }
  const std::vector<char> zeros(reserve, '\0');
  return WriteAllAt(fd, zeros.data(), zeros.size(), 0, code);
}

}  // namespace

struct ReplacementFile::Impl {
  int fd = -1;
  std::string target;     // absolute
  std::string temporary;  // absolute, beside target
  bool committed = false;
};

std::unique_ptr<ReplacementFile> ReplacementFile::Create(const std::string& target, size_t reserve) {
  auto impl = std::make_unique<Impl>();
  impl->target = posix::AbsolutePath(target);
  // Hidden beside the target: ".<target's name>.<random>.tmp".
  const std::string::size_type slash = impl->target.rfind('/');
  impl->temporary = impl->target.substr(0, slash + 1) + "." + impl->target.substr(slash + 1) + "." + RandomTag() + ".tmp";
  impl->fd = posix::OpenRetrying(impl->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (impl->fd < 0) Fail("Cannot create file", impl->temporary, errno);
  int code = 0;
  if (!Reserve(impl->fd, reserve, code)) {
    close(impl->fd);
    unlink(impl->temporary.c_str());
    Fail("Cannot create file", impl->temporary, code);
  }
  return std::unique_ptr<ReplacementFile>(new ReplacementFile(std::move(impl)));
}

ReplacementFile::ReplacementFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ReplacementFile::~ReplacementFile() {
  if (impl_->fd >= 0) close(impl_->fd);
  if (!impl_->committed) unlink(impl_->temporary.c_str());
}

const std::string& ReplacementFile::TemporaryName() const { return impl_->temporary; }

void ReplacementFile::Commit(std::string_view bytes) {
  const int fd = impl_->fd;
  int code = 0;
  bool ok = WriteAllAt(fd, bytes.data(), bytes.size(), 0, code);
  if (ok) {
    int rc;
    do {
      rc = ftruncate(fd, static_cast<off_t>(bytes.size()));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) ok = false, code = errno;
  }
  if (ok) {
    int rc;
    do {
      rc = fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) ok = false, code = errno;
  }
  impl_->fd = -1;
  if (close(fd) != 0 && ok) ok = false, code = errno;
  if (!ok) Fail("Error writing file", impl_->temporary, code);  // the destructor removes it
  NoteSynced(impl_->temporary);
  if (rename(impl_->temporary.c_str(), impl_->target.c_str()) != 0) {
    code = errno;
    throw FileError("Cannot rename \"" + impl_->temporary + "\" to \"" + impl_->target + "\". " + posix::SystemReason(code), code);
  }
  impl_->committed = true;
  // The rename itself reaches the disk with the folder's own sync. A folder
  // that cannot be opened or synced leaves the new file in place all the
  // same; only its durability across a power cut is then the system's.
  const std::string::size_type slash = impl_->target.rfind('/');
  const std::string folder = slash == 0 ? "/" : impl_->target.substr(0, slash);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    if (fsync(dir) == 0) NoteSynced(folder);
    close(dir);
  }
}

void ReplaceFileContents(const std::string& target, std::string_view bytes) {
  ReplacementFile::Create(target, bytes.size())->Commit(bytes);
}

}  // namespace platform
