#include <windows.h>

#include "platform/heap.h"

namespace platform {

// LPTR: fixed and zero-filled. A size of 0 still gives a unique block.
void* AllocZeroed(size_t size) { return LocalAlloc(LPTR, size == 0 ? 1 : size); }

void FreeZeroed(void* block) {
  if (block != nullptr) LocalFree(block);
}

}  // namespace platform
