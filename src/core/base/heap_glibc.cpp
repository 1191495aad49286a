// Platform file (GNU C library): malloc_trim releases free pages in the
// middle of every arena, not only at the top of the main one.
#include <malloc.h>

#include "core/base/heap.h"

namespace itemgate {

void ReturnFreeHeap() { malloc_trim(0); }

void GiveLargeBlocksBackAtOnce() { mallopt(M_MMAP_THRESHOLD, 1024 * 1024); }

}  // namespace itemgate
