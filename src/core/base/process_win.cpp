// Process id and calendar fields on Windows.
#include "core/base/process.h"

#include <process.h>

namespace itemgate {

int ProcessId() { return _getpid(); }

std::tm UtcTime(std::time_t t) {
  std::tm out{};
  gmtime_s(&out, &t);
  return out;
}

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

}  // namespace itemgate
