// The signals that ask the server to stop, and their names.
#include "core/http/internal/stop_requests.h"

#include <csignal>

namespace itemgate::http::internal {

namespace {

constexpr StopSignal kStopSignals[] = {
    {SIGINT, "interrupt"},
    {SIGTERM, "terminated"},
#ifdef SIGQUIT
    {SIGQUIT, "quit"},
#endif
    {SIGABRT, "aborted"},
};

}  // namespace

std::span<const StopSignal> StopSignals() { return kStopSignals; }

const char* StopSignalName(int number) {
  const char* name = "signal";
  for (const auto& sig : kStopSignals) {
    if (sig.number == number) name = sig.name;
  }
  return name;
}

}  // namespace itemgate::http::internal
