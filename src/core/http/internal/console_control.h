// Console control events (Ctrl-C, Ctrl-Break, window close, log-off, system
// shutdown) as shutdown requests. Only Windows has them; elsewhere the
// signals are watched through Asio.
#pragma once

#include <functional>

namespace itemgate::http::internal {

// Calls `on_event` with "interrupt" (Ctrl-C, Ctrl-Break) or "terminated"
// (close, log-off, shutdown), on a thread of the system's choosing. For the
// close-type events the process is ended by the system once the handler
// returns, so the handler waits for ConsoleControlStopped() first.
void WatchConsoleControl(std::function<void(const char* name)> on_event);

// Called once the server has stopped, so a waiting close event may return.
void ConsoleControlStopped();

}  // namespace itemgate::http::internal
