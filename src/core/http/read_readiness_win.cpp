// Platform: Windows. The completion-port reactor has no read it tries
// before waiting: nothing to skip.
#include "core/http/internal/read_readiness.h"

namespace itemgate::http::internal {

bool ReadWaitsForEvent(const tcp::socket&) { return false; }
void NextReadWaitsForEvent(tcp::socket&) {}

}  // namespace itemgate::http::internal
