// Platform file (GNU C library): malloc_trim also releases free pages in
// the middle of every arena, not only at the top of the main one.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/db/internal/heap.h"

namespace itemgate::db::internal {

void ReturnFreeHeapSoon() {
  using Clock = std::chrono::steady_clock;
  constexpr std::int64_t kEveryNs = 2'000'000'000;
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count();
  std::int64_t seen = last.load(std::memory_order_relaxed);
  if (now - seen < kEveryNs) return;
  if (!last.compare_exchange_strong(seen, now, std::memory_order_relaxed)) return;
  malloc_trim(0);
}

}  // namespace itemgate::db::internal
