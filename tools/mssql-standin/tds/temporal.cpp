// Dates and times for the wire: text forms in both directions and the
// day/nanosecond arithmetic shared by value writing and parameter reading.
#include "tds/temporal.h"

#include <cctype>
#include <cstdlib>

#include "common/calendar.h"
#include "common/decimal.h"

namespace standin::tds {
namespace {

using common::CivilFromDays;
using common::DaysFromCivil;
using common::Pow10;

std::string Pad(std::int64_t v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), '0');
  return s;
}

std::string Fraction(std::int64_t nanos, int digits) {
  if (digits <= 0) return "";
  std::string s = Pad(nanos, 9).substr(0, digits);
  return "." + s;
}

// Reads a date/time text left to right.
struct TextCursor {
  const std::string& s;
  std::size_t i = 0;

  bool At(char c) const { return i < s.size() && s[i] == c; }
  bool AtDigit() const {
    return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]));
  }
  // Reads up to `max_digits` digits into `v` (0 when there are none);
  // false when there are none.
  bool Number(int max_digits, int& v) {
    int n = 0;
    v = 0;
    while (n < max_digits && AtDigit()) {
      v = v * 10 + (s[i++] - '0');
      ++n;
    }
    return n > 0;
  }
  void SkipBlanks() {
    while (At(' ')) ++i;
  }
};

// After "YYYY-": "MM-DD", then a separator and the hour when a clock
// follows (`clock`). False when malformed.
bool ParseMonthDay(TextCursor& c, DateTimeValue& v, bool& clock) {
  clock = false;
  if (!c.Number(2, v.month) || !c.At('-')) return false;
  ++c.i;
  if (!c.Number(2, v.day)) return false;
  if (!c.At(' ') && !c.At('T')) return true;
  while (c.At(' ') || c.At('T')) ++c.i;
  if (!c.AtDigit()) return true;
  clock = true;
  return c.Number(2, v.hour);
}

// After the hour: ":mm[:ss[.fraction]]", digits past nanoseconds ignored.
bool ParseClock(TextCursor& c, DateTimeValue& v) {
  if (!c.At(':')) return false;
  ++c.i;
  if (!c.Number(2, v.minute)) return false;
  if (!c.At(':')) return true;
  ++c.i;
  if (!c.Number(2, v.second)) return false;
  if (!c.At('.')) return true;
  ++c.i;
  std::int64_t ns = 0;
  int n = 0;
  for (; c.AtDigit(); ++c.i) {
    if (n < 9) {
      ns = ns * 10 + (c.s[c.i] - '0');
      ++n;
    }
  }
  while (n++ < 9) ns *= 10;
  v.nanos = ns;
  return true;
}

// The end: "[ ][Z|+hh[:mm]|-hh[:mm]][ ]" and nothing after it.
bool ParseZone(TextCursor& c, DateTimeValue& v) {
  c.SkipBlanks();
  if (c.At('Z') || c.At('z')) {
    ++c.i;
  } else if (c.At('+') || c.At('-')) {
    int sign = c.s[c.i++] == '-' ? -1 : 1;
    int hh, mm = 0;
    if (!c.Number(2, hh)) return false;
    if (c.At(':')) ++c.i;
    c.Number(2, mm);
    v.offset_minutes = sign * (hh * 60 + mm);
  }
  c.SkipBlanks();
  return c.i == c.s.size();
}

}  // namespace

std::string DateText(const DateTimeValue& v) {
  return Pad(v.year, 4) + "-" + Pad(v.month, 2) + "-" + Pad(v.day, 2);
}

std::string TimeText(const DateTimeValue& v, int digits) {
  return Pad(v.hour, 2) + ":" + Pad(v.minute, 2) + ":" + Pad(v.second, 2) +
         Fraction(v.nanos, digits);
}

std::string OffsetText(int minutes) {
  char sign = minutes < 0 ? '-' : '+';
  int m = std::abs(minutes);
  return std::string(1, sign) + Pad(m / 60, 2) + ":" + Pad(m % 60, 2);
}

bool ParseDateTimeText(const std::string& text, DateTimeValue& out) {
  auto b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return false;
  const std::string s = text.substr(b);
  TextCursor c{s};
  DateTimeValue v;
  int first;
  if (!c.Number(4, first)) return false;
  bool clock = true;
  if (c.At('-')) {
    v.year = first;
    ++c.i;
    if (!ParseMonthDay(c, v, clock)) return false;
  } else if (c.At(':')) {
    v.year = 1900;
    v.hour = first;
  } else {
    return false;
  }
  if (clock && !ParseClock(c, v)) return false;
  if (!ParseZone(c, v)) return false;
  if (v.month < 1 || v.month > 12 || v.day < 1 || v.day > 31 || v.hour > 23 ||
      v.minute > 59 || v.second > 59)
    return false;
  out = v;
  return true;
}

std::string TemporalText(const WireType& t, const DateTimeValue& v) {
  switch (t.kind) {
    case WireType::kDate:
      return DateText(v);
    case WireType::kTime:
      return TimeText(v, t.scale);
    case WireType::kDateTime2:
      return DateText(v) + " " + TimeText(v, t.scale);
    default:
      return DateText(v) + " " + TimeText(v, t.scale) + " " +
             OffsetText(v.offset_minutes);
  }
}

int TemporalTextChars(const WireType& t) {
  int frac = t.scale > 0 ? t.scale + 1 : 0;
  switch (t.kind) {
    case WireType::kDate:
      return 10;
    case WireType::kTime:
      return 8 + frac;
    case WireType::kDateTime2:
      return 19 + frac;
    default:
      return 26 + frac;
  }
}

std::int64_t NanosOfDay(const DateTimeValue& v) {
  return ((v.hour * 60LL + v.minute) * 60 + v.second) * 1000000000LL + v.nanos;
}

DateTimeValue FromDaysAndNanos(std::int64_t days_since_0001, std::int64_t ns) {
  DateTimeValue v;
  CivilFromDays(days_since_0001 + DaysFromCivil(1, 1, 1), &v.year, &v.month,
                &v.day);
  v.hour = static_cast<int>(ns / 3600000000000LL);
  v.minute = static_cast<int>(ns / 60000000000LL % 60);
  v.second = static_cast<int>(ns / 1000000000LL % 60);
  v.nanos = ns % 1000000000LL;
  return v;
}

void CarryDays(std::int64_t& days, std::int64_t& ns) {
  while (ns < 0) {
    ns += kNanosPerDay;
    --days;
  }
  while (ns >= kNanosPerDay) {
    ns -= kNanosPerDay;
    ++days;
  }
}

int TimeLength(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

void WriteTimeAndDate(Writer& w, std::int64_t days, std::int64_t nanos,
                      int scale, bool with_time, bool with_date) {
  std::int64_t div = Pow10(9 - scale);
  std::int64_t units = (nanos + div / 2) / div;
  std::int64_t per_day = 86400LL * Pow10(scale);
  if (units >= per_day) {
    if (with_date) {
      units -= per_day;
      ++days;
    } else {
      units = per_day - 1;
    }
  }
  if (with_time) w.Le(static_cast<std::uint64_t>(units), TimeLength(scale));
  if (with_date) w.Le(static_cast<std::uint64_t>(days), 3);
}

}  // namespace standin::tds
