// Dates and times for the wire: their text forms (as printed and as parsed
// from strings) and the day/nanosecond arithmetic of the binary encodings.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "tds/types.h"
#include "tds/wire.h"

namespace standin::tds {

constexpr std::int64_t kNanosPerDay = 86400LL * 1000000000LL;
constexpr std::int64_t kNanosPerMinute = 60000000000LL;

// "YYYY-MM-DD", "hh:mm:ss[.fffffff]" with `digits` fraction digits, "+hh:mm".
std::string DateText(const DateTimeValue& v);
std::string TimeText(const DateTimeValue& v, int digits);
std::string OffsetText(int minutes);

// Parses "YYYY-MM-DD[ |T]hh:mm[:ss[.f+]][ ][Z|+hh:mm|-hh:mm]" or
// "hh:mm:ss..." (time only, year 1900). Surrounding blanks are allowed.
// False (and `out` untouched) when the text is not such a value.
bool ParseDateTimeText(const std::string& text, DateTimeValue& out);

// The text a date/time column of type `t` sends to clients older than 7.3,
// and its width in characters.
std::string TemporalText(const WireType& t, const DateTimeValue& v);
int TemporalTextChars(const WireType& t);

std::int64_t NanosOfDay(const DateTimeValue& v);
// The value at `days` since 0001-01-01 and `ns` into that day.
DateTimeValue FromDaysAndNanos(std::int64_t days_since_0001, std::int64_t ns);
// Moves whole days between `ns` and `days` until 0 <= ns < one day.
void CarryDays(std::int64_t& days, std::int64_t& ns);
// The bytes of the time part at fractional-second `scale` (0-7).
int TimeLength(int scale);

// Writes the time part at `scale` (when `with_time`) and the 3-byte day
// count (when `with_date`); a time rounding up to midnight carries into the
// day, or stays at the day's last unit when there is no date.
void WriteTimeAndDate(Writer& w, std::int64_t days, std::int64_t nanos,
                      int scale, bool with_time, bool with_date);

}  // namespace standin::tds
