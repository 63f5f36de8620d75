#pragma once
// Zero-filled heap blocks: acquisition buffers are allocated here and cross
// threads as raw pointers, so allocation and release are free functions that
// any thread may call (the pair of LocalAlloc(LPTR) and LocalFree).
#include <cstddef>

namespace platform {

// A block of size bytes, every byte 0; nullptr when memory is exhausted. A
// size of 0 gives a valid, unique block.
void* AllocZeroed(size_t size);
// Releases a block from AllocZeroed; nullptr is ignored.
void FreeZeroed(void* block);

// Move-only owner of one AllocZeroed block.
class ZeroedBuffer {
 public:
  ZeroedBuffer() = default;
  explicit ZeroedBuffer(size_t size) : data_(AllocZeroed(size)) {}
  ~ZeroedBuffer() { FreeZeroed(data_); }
  ZeroedBuffer(ZeroedBuffer&& o) noexcept : data_(o.data_) { o.data_ = nullptr; }
  ZeroedBuffer& operator=(ZeroedBuffer&& o) noexcept {
    if (this != &o) {
      FreeZeroed(data_);
      data_ = o.data_;
      o.data_ = nullptr;
    }
    return *this;
  }
  ZeroedBuffer(const ZeroedBuffer&) = delete;
  ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;

  void* get() const { return data_; }
  // Gives up ownership; the caller frees with FreeZeroed.
  void* release() {
    void* d = data_;
    data_ = nullptr;
    return d;
  }

 private:
  void* data_ = nullptr;
};

}  // namespace platform
