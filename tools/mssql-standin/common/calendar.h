// The proleptic Gregorian calendar as day numbers (days since 1970-01-01),
// shared by the wire encodings and the engine's date functions.
//
//   std::int64_t days = DaysFromCivil(2024, 2, 29) + 1;
//   int y, m, d;
//   CivilFromDays(days, &y, &m, &d);  // 2024-03-01
#pragma once

#include <cstdint>

namespace standin::common {

// The day number of year `y`, month `m` (1-12), day `d`.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d);

// The date of day number `days`.
void CivilFromDays(std::int64_t days, int* y, int* m, int* d);

bool IsLeapYear(std::int64_t y);

// The days of month `m` (1-12) of year `y`.
int DaysInMonth(std::int64_t y, int m);

}  // namespace standin::common
