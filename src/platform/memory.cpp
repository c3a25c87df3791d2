#include "platform/memory.hpp"

#include <malloc.h>

namespace tarnel::platform {

void give_large_blocks_back() {
  // A fixed threshold also keeps the heaps' own trimming at its default.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void give_back_free_memory() { malloc_trim(0); }

}  // namespace tarnel::platform
