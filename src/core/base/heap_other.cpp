// Platform file (allocators other than the GNU C library's, e.g. Windows'):
// they return freed pages on their own, so there is nothing to do.
#include "core/base/heap.h"

namespace itemgate {

void ReturnFreeHeap() {}

void SetHeapPolicy() {}

}  // namespace itemgate
