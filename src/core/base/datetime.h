// DateTime: a calendar date and clock time with its UTC offset, as stored in
// the catalogue's date-time columns. Absent date-times are std::nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace itemgate {

struct DateTime {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int offset_minutes = 0;  // east of UTC

  // The current local time with the machine's UTC offset.
  static DateTime NowLocal();
  // True for the zero instant 0001-01-01 00:00:00 UTC, which counts as empty.
  bool IsZero() const;
  // "2025-03-09 14:05:09"
  std::string DateTimeText() const;
  // "2025-03-09"
  std::string DateText() const;
  // "14:05:09"
  std::string TimeText() const;
  // "2025-03-09 14:05:09.1234567 +08:00", the form SQL Server reads as
  // datetimeoffset(7).
  std::string OffsetText() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

using OptDateTime = std::optional<DateTime>;

// True when the value is absent or the zero instant.
inline bool IsEmpty(const OptDateTime& t) { return !t || t->IsZero(); }

}  // namespace itemgate
