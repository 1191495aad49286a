// Platform: POSIX. No console control events; signals go through Asio.
#include "core/http/internal/console_control.h"

namespace itemgate::http::internal {

void WatchConsoleControl(std::function<void(const char*)>) {}
void ConsoleControlStopped() {}

}  // namespace itemgate::http::internal
