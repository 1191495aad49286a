// DateTime implementation.
#include "core/base/datetime.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "core/base/process.h"

namespace itemgate {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t SecondsOf(const std::tm& t) {
  return DaysFromCivil(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) * 86400 +
         t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

}  // namespace

DateTime DateTime::NowLocal() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  const std::tm local = LocalTime(secs);
  const std::tm utc = UtcTime(secs);
  DateTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.nanosecond = static_cast<int>(
      duration_cast<nanoseconds>(now.time_since_epoch()).count() % 1000000000);
  if (t.nanosecond < 0) t.nanosecond += 1000000000;
  t.offset_minutes = static_cast<int>((SecondsOf(local) - SecondsOf(utc)) / 60);
  return t;
}

bool DateTime::IsZero() const {
  // The zero instant in UTC, whatever offset it is written with.
  const std::int64_t secs = DaysFromCivil(year, month, day) * 86400 +
                            hour * 3600 + minute * 60 + second -
                            offset_minutes * 60;
  return secs == DaysFromCivil(1, 1, 1) * 86400 && nanosecond == 0;
}

std::string DateTime::DateTimeText() const {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day,
                     hour, minute, second);
}

std::string DateTime::DateText() const {
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::string DateTime::TimeText() const {
  return fmt::format("{:02}:{:02}:{:02}", hour, minute, second);
}

std::string DateTime::OffsetText() const {
  const int off = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{}.{:07} {}{:02}:{:02}", DateTimeText(), nanosecond / 100,
                     offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
}

}  // namespace itemgate
