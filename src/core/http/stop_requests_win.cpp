// Platform: Windows. Stop requests are console control events; Ctrl-C would
// reach a signal watch too, and Windows gives it to the console handler.
#include "core/http/internal/console_control.h"
#include "core/http/internal/stop_requests.h"

namespace itemgate::http::internal {

void WatchStopRequests(const std::function<void(int)>&,
                       std::function<void(const char*)> on_console_event) {
  WatchConsoleControl(std::move(on_console_event));
}

}  // namespace itemgate::http::internal
