// The running process's own identity and the system's clock calendars, for
// log lines and time stamps (platform files process_*.cpp).
//
//   std::tm utc = UtcTime(std::time(nullptr));
#pragma once

#include <ctime>

namespace itemgate {

// The process id, as the system shows it.
int ProcessId();

// The calendar fields of `t` in UTC.
std::tm UtcTime(std::time_t t);

// The calendar fields of `t` in the machine's local time zone.
std::tm LocalTime(std::time_t t);

}  // namespace itemgate
