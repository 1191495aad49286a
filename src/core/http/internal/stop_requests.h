// The process's stop requests: signals on POSIX (watched through Asio by the
// server), console control events on Windows (platform files
// stop_requests_*.cpp).
#pragma once

#include <functional>
#include <span>

namespace itemgate::http::internal {

// A signal that asks the server to stop, with the name the console line
// gives it ("interrupt", "terminated", "quit", "aborted").
struct StopSignal {
  int number;
  const char* name;
};
std::span<const StopSignal> StopSignals();

// The name of a stop signal; "signal" for any other number.
const char* StopSignalName(int number);

// Starts watching the platform's stop requests. POSIX: calls `add_signal`
// for each of StopSignals(), to be watched by the caller. Windows: adds no
// signal (Ctrl-C would reach both, and Windows gives it to the console
// handler) and calls `on_console_event` with the event's name, on a thread
// of the system's choosing (see WatchConsoleControl).
void WatchStopRequests(const std::function<void(int number)>& add_signal,
                       std::function<void(const char* name)> on_console_event);

}  // namespace itemgate::http::internal
