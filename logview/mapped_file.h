#pragma once
// A file read through a read-only memory map that follows the file as it
// grows. Linux only (logview is a Qt program for Linux). One owner; not
// thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>

namespace logview {

class MappedFile {
 public:
  // Throws std::runtime_error with the system's reason.
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The file's size now (fstat).
  uint64_t CurrentSize() const;
  // Maps the first size bytes (at most the file's size); the old map, and
  // every pointer into it, is gone.
  void MapTo(uint64_t size);
  const unsigned char* Data() const { return data_; }
  uint64_t Mapped() const { return mapped_; }

 private:
  std::string path_;
  int fd_ = -1;
  unsigned char* data_ = nullptr;
  uint64_t mapped_ = 0;
};

}  // namespace logview
