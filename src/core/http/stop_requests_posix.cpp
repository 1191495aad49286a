// Platform: POSIX. Stop requests are signals, watched through Asio.
#include "core/http/internal/stop_requests.h"

namespace itemgate::http::internal {

void WatchStopRequests(const std::function<void(int)>& add_signal,
                       std::function<void(const char*)>) {
  for (const auto& sig : StopSignals()) add_signal(sig.number);
}

}  // namespace itemgate::http::internal
