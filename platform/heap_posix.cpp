/*
 * Backs the zeroed heap blocks with calloc and free on POSIX systems.
 */
#include <cstdlib>

#include "platform/heap.h"

namespace platform {

// A size of 0 asks calloc for 1 byte, so even an empty block is a distinct non-null pointer.
void* AllocZeroed(size_t size) { return std::calloc(size == 0 ? 1 : size, 1); }

void FreeZeroed(void* block) { std::free(block); }

}  // namespace platform
