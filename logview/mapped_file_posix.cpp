/*
 * Opens a regular file read-only and maps a prefix of it, which the owner can widen by remapping
 * as the file grows. CurrentSize asks fstat for the size now, and MapTo replaces the whole map.
 * Pointers from Data therefore hold only until the next MapTo that changes the size, or until
 * destruction.
 */
#include "logview/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace logview {

MappedFile::MappedFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open \"" + path + "\": " + std::strerror(errno));
  struct stat st {};
  // Paths that are not regular files, such as a directory or a pipe, are refused here before any
  // map is made.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw std::runtime_error("\"" + path + "\" is not a regular file");
  }
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
  if (fd_ >= 0) ::close(fd_);
}

uint64_t MappedFile::CurrentSize() const {
  struct stat st {};
  // If fstat fails, the size already mapped is reported, so a caller comparing sizes sees no
  // growth.
  if (::fstat(fd_, &st) != 0) return mapped_;
  return static_cast<uint64_t>(st.st_size);
}

void MappedFile::MapTo(uint64_t size) {
  // An unchanged size keeps the current map, and every pointer into it stays valid.
  if (size == mapped_) return;
  if (data_ != nullptr) ::munmap(data_, mapped_);
  data_ = nullptr;
  mapped_ = 0;
  if (size == 0) return;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map \"" + path_ + "\": " + std::strerror(errno));
  // The summary reads the map from its start to its end once.
  ::madvise(p, size, MADV_SEQUENTIAL);
  data_ = static_cast<unsigned char*>(p);
  mapped_ = size;
}

}  // namespace logview
