// Platform file (allocators other than the GNU C library's, e.g. Windows'):
// they return freed pages on their own, so there is nothing to do.
#include "core/db/internal/heap.h"

namespace itemgate::db::internal {

void ReturnFreeHeapSoon() {}

}  // namespace itemgate::db::internal
