// Platform file (GNU C library): malloc_trim releases free pages in the
// middle of every arena, not only at the top of the main one; mallopt sets
// how the arenas keep freed blocks.
#include <malloc.h>

#include "core/base/heap.h"

namespace itemgate {

void ReturnFreeHeap() { malloc_trim(0); }

void SetHeapPolicy() {
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  // No fast bins: small blocks past the thread cache are merged when freed.
  mallopt(M_MXFAST, 0);
}

}  // namespace itemgate
