// POSIX realisation of the memory map: open, fstat, mmap (MAP_SHARED, so the
// pages follow what the writer appends), madvise for one sequential pass.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/mapped_file.h"
#include "platform/posix_files.h"

namespace platform {

struct MappedFile::Impl {
  ~Impl() {
    Unmap();
    if (fd >= 0) close(fd);
  }
  void Unmap() {
    if (data != nullptr) munmap(data, mapped);
    data = nullptr;
    mapped = 0;
  }
  std::string path;
  int fd = -1;
  unsigned char* data = nullptr;
  uint64_t mapped = 0;
};

MappedFile::MappedFile(const std::string& path) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  impl_->fd = posix::OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (impl_->fd < 0) throw FileError("cannot open \"" + path + "\": " + posix::SystemReason(errno), errno);
  struct stat st {};
  if (fstat(impl_->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw FileError("\"" + path + "\" is not a regular file", 0);
  }
}

MappedFile::~MappedFile() = default;

uint64_t MappedFile::CurrentSize() const {
  struct stat st {};
  if (fstat(impl_->fd, &st) != 0) return impl_->mapped;
  return static_cast<uint64_t>(st.st_size);
}

void MappedFile::MapTo(uint64_t size) {
  if (size == impl_->mapped) return;
  impl_->Unmap();
  if (size == 0) return;
  void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, impl_->fd, 0);
  if (p == MAP_FAILED) throw FileError("cannot map \"" + impl_->path + "\": " + posix::SystemReason(errno), errno);
  // The summary reads the map from its start to its end once.
  madvise(p, size, MADV_SEQUENTIAL);
  impl_->data = static_cast<unsigned char*>(p);
  impl_->mapped = size;
}

const unsigned char* MappedFile::Data() const { return impl_->data; }

uint64_t MappedFile::Mapped() const { return impl_->mapped; }

}  // namespace platform
