// Windows realisation of the memory map: CreateFileW (UTF-16 name; readers,
// writers and deletion allowed, as a log that a logger still writes needs),
// and for each MapTo a read-only file mapping of that size
// (CreateFileMappingW) and a view of all of it (MapViewOfFile). A mapping is
// only ever made of bytes the file already holds, so it never grows the
// file.
#include <windows.h>

#include "platform/mapped_file.h"
#include "platform/win32_text.h"

namespace platform {

struct MappedFile::Impl {
  ~Impl() {
    Unmap();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  void Unmap() {
    if (data != nullptr) UnmapViewOfFile(data);
    if (mapping != nullptr) CloseHandle(mapping);
    data = nullptr;
    mapping = nullptr;
    mapped = 0;
  }
  std::string path;
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE mapping = nullptr;
  unsigned char* data = nullptr;
  uint64_t mapped = 0;
};

namespace {

[[noreturn]] void FailMap(const std::string& path) {
  const DWORD code = ::GetLastError();
  throw FileError("cannot map \"" + path + "\": " + win32::SystemMessage(code), static_cast<int>(code));
}

}  // namespace

MappedFile::MappedFile(const std::string& path) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  const std::wstring wide = win32::Widen(path);
  impl_->file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (impl_->file == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    throw FileError("cannot open \"" + path + "\": " + win32::SystemMessage(code), static_cast<int>(code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(impl_->file) != FILE_TYPE_DISK || !GetFileInformationByHandle(impl_->file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw FileError("\"" + path + "\" is not a regular file", 0);
  }
}

MappedFile::~MappedFile() = default;

uint64_t MappedFile::CurrentSize() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(impl_->file, &size)) return impl_->mapped;
  return static_cast<uint64_t>(size.QuadPart);
}

void MappedFile::MapTo(uint64_t size) {
  if (size == impl_->mapped) return;
  impl_->Unmap();
  if (size == 0) return;
  if (size > static_cast<uint64_t>(static_cast<SIZE_T>(-1))) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // more than this process can address
    FailMap(impl_->path);
  }
  impl_->mapping = CreateFileMappingW(impl_->file, nullptr, PAGE_READONLY, static_cast<DWORD>(size >> 32),
                                      static_cast<DWORD>(size & 0xFFFFFFFFu), nullptr);
  if (impl_->mapping == nullptr) FailMap(impl_->path);
  void* p = MapViewOfFile(impl_->mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
  if (p == nullptr) {
    const DWORD code = ::GetLastError();
    impl_->Unmap();
    SetLastError(code);
    FailMap(impl_->path);
  }
  impl_->data = static_cast<unsigned char*>(p);
  impl_->mapped = size;
}

const unsigned char* MappedFile::Data() const { return impl_->data; }

uint64_t MappedFile::Mapped() const { return impl_->mapped; }

}  // namespace platform
