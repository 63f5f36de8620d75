#pragma once
// A file read through a read-only memory map that follows the file as it
// grows (a Raw log that a logger still writes). Each backend
// (mapped_file_posix.cpp: mmap; mapped_file_win32.cpp: a file mapping) opens
// and maps; nothing here names an OS type. One owner; not thread-safe.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_error.h"

namespace platform {

class MappedFile {
 public:
  // Opens path for reading, other readers and writers allowed. Throws
  // FileError: "cannot open \"path\": <the system's reason>", or "\"path\"
  // is not a regular file" for a folder, a device or a FIFO.
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The file's size now; the mapped size when the system cannot say.
  uint64_t CurrentSize() const;
  // Maps the first size bytes (at most the file's size); the old map, and
  // every pointer into it, is gone. Throws FileError: "cannot map \"path\":
  // <the system's reason>" (the old map is gone then too).
  void MapTo(uint64_t size);
  // The mapped bytes, read only; null while nothing is mapped.
  const unsigned char* Data() const;
  uint64_t Mapped() const;

  struct Impl;  // the backend's open file and map

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
