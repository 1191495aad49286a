// Platform: Windows. Console control events through SetConsoleCtrlHandler.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/http/internal/console_control.h"

namespace itemgate::http::internal {

namespace {

std::mutex mu;
std::condition_variable cv;
bool stopped = false;
std::function<void(const char*)>* handler = nullptr;

BOOL WINAPI OnControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (handler != nullptr) (*handler)("interrupt");
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      if (handler != nullptr) (*handler)("terminated");
      // The system ends the process when this returns: let the orderly
      // shutdown finish first (the system allows a few seconds).
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(20), [] { return stopped; });
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void WatchConsoleControl(std::function<void(const char*)> on_event) {
  handler = new std::function<void(const char*)>(std::move(on_event));
  SetConsoleCtrlHandler(&OnControl, TRUE);
}

void ConsoleControlStopped() {
  {
    std::lock_guard lock(mu);
    stopped = true;
  }
  cv.notify_all();
}

}  // namespace itemgate::http::internal
