// Process id and calendar fields on POSIX systems.
#include "core/base/process.h"

#include <unistd.h>

namespace itemgate {

int ProcessId() { return static_cast<int>(getpid()); }

std::tm UtcTime(std::time_t t) {
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

}  // namespace itemgate
