// Handing free heap memory back, at most once every couple of seconds.
#include "core/db/internal/heap.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/base/heap.h"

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
  ReturnFreeHeap();
}

}  // namespace itemgate::db::internal
