// Date and time functions: GETDATE and its kin, YEAR/MONTH/DAY, DATEPART,
// DATEADD and DATEDIFF, on dates stored as text.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

#include "common/calendar.h"
#include "engine/functions/internal.h"
#include "engine/values.h"
#include "sql/tokenizer.h"
#include "sql/types.h"

namespace standin::functions::internal {

namespace {

DateTimeValue Now(bool utc) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   now.time_since_epoch())
                   .count() %
               1000000000;
  std::tm tm{};
  if (utc)
    gmtime_r(&secs, &tm);
  else
    localtime_r(&secs,
                &tm);  // Platform: POSIX (the stand-in builds on Linux only)
  DateTimeValue v;
  v.year = tm.tm_year + 1900;
  v.month = tm.tm_mon + 1;
  v.day = tm.tm_mday;
  v.hour = tm.tm_hour;
  v.minute = tm.tm_min;
  v.second = tm.tm_sec;
  v.nanos = nanos;
  v.offset_minutes = utc ? 0 : static_cast<int>(tm.tm_gmtoff / 60);
  return v;
}

void GetDate(sqlite3_context* ctx, int, sqlite3_value**) {
  ResultText(ctx, values::FormatDateTime(Now(false), TypeNamed("datetime")));
}
void GetUtcDate(sqlite3_context* ctx, int, sqlite3_value**) {
  ResultText(ctx, values::FormatDateTime(Now(true), TypeNamed("datetime")));
}
void SysDateTimeOffset(sqlite3_context* ctx, int, sqlite3_value**) {
  ResultText(
      ctx, values::FormatDateTime(Now(false), TypeNamed("datetimeoffset(7)")));
}

bool DateArg(sqlite3_value* v, DateTimeValue* out, int* digits,
             bool* has_offset) {
  if (sqlite3_value_type(v) == SQLITE_NULL) return false;
  std::string s = Text(v);
  if (!values::ParseDateTime(s, out, has_offset)) return false;
  std::size_t dot = s.find('.');
  *digits = 0;
  if (dot != std::string::npos)
    while (dot + 1 + static_cast<std::size_t>(*digits) < s.size() &&
           std::isdigit(static_cast<unsigned char>(
               s[dot + 1 + static_cast<std::size_t>(*digits)])))
      ++*digits;
  if (s.size() <= 10 && s.find(':') == std::string::npos)
    *digits = -1;  // date only
  return true;
}

// The day of the week of day number `days`: 0 Sunday ... 6 Saturday.
std::int64_t DayOfWeek(std::int64_t days) { return ((days + 4) % 7 + 7) % 7; }

std::int64_t DaysOf(const DateTimeValue& v) {
  return common::DaysFromCivil(v.year, v.month, v.day);
}

std::string NormalPart(const std::string& p) {
  static const std::pair<const char*, const char*> kAliases[] = {
      {"yy", "year"},        {"yyyy", "year"},       {"qq", "quarter"},
      {"q", "quarter"},      {"mm", "month"},        {"m", "month"},
      {"dy", "dayofyear"},   {"y", "dayofyear"},     {"dd", "day"},
      {"d", "day"},          {"wk", "week"},         {"ww", "week"},
      {"dw", "weekday"},     {"hh", "hour"},         {"mi", "minute"},
      {"n", "minute"},       {"ss", "second"},       {"s", "second"},
      {"ms", "millisecond"}, {"mcs", "microsecond"}, {"ns", "nanosecond"}};
  for (const auto& a : kAliases)
    if (p == a.first) return a.second;
  return p;
}

void DatePart(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string part = NormalPart(sql::Lower(Text(argv[0])));
  DateTimeValue v;
  int digits = 0;
  bool off = false;
  if (!DateArg(argv[1], &v, &digits, &off)) return sqlite3_result_null(ctx);
  std::int64_t r = 0;
  if (part == "year")
    r = v.year;
  else if (part == "quarter")
    r = (v.month - 1) / 3 + 1;
  else if (part == "month")
    r = v.month;
  else if (part == "day")
    r = v.day;
  else if (part == "dayofyear")
    r = DaysOf(v) - DaysOf(DateTimeValue{v.year, 1, 1, 0, 0, 0, 0, 0}) + 1;
  else if (part == "weekday")
    r = DayOfWeek(DaysOf(v)) + 1;
  else if (part == "hour")
    r = v.hour;
  else if (part == "minute")
    r = v.minute;
  else if (part == "second")
    r = v.second;
  else if (part == "millisecond")
    r = v.nanos / 1000000;
  else if (part == "microsecond")
    r = v.nanos / 1000;
  else if (part == "nanosecond")
    r = v.nanos;
  else {
    ResultError(
        ctx, values::Error(
                 155, "'" + part + "' is not a recognized datepart option."));
    return;
  }
  sqlite3_result_int64(ctx, r);
}

void SimpleDatePart(sqlite3_context* ctx, sqlite3_value* v, int which) {
  DateTimeValue d;
  int digits = 0;
  bool off = false;
  if (!DateArg(v, &d, &digits, &off)) return sqlite3_result_null(ctx);
  sqlite3_result_int(ctx, which == 0 ? d.year : which == 1 ? d.month : d.day);
}

void DateAdd(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string part = NormalPart(sql::Lower(Text(argv[0])));
  std::int64_t n = sqlite3_value_int64(argv[1]);
  DateTimeValue v;
  int digits = 0;
  bool off = false;
  if (!DateArg(argv[2], &v, &digits, &off)) return sqlite3_result_null(ctx);
  std::int64_t seconds = 0;
  if (part == "year" || part == "quarter" || part == "month") {
    std::int64_t months = part == "year"      ? n * 12
                          : part == "quarter" ? n * 3
                                              : n;
    std::int64_t total =
        static_cast<std::int64_t>(v.year) * 12 + (v.month - 1) + months;
    v.year = static_cast<int>(total / 12);
    v.month = static_cast<int>(total % 12) + 1;
    int dim = common::DaysInMonth(v.year, v.month);
    if (v.day > dim) v.day = dim;
  } else if (part == "day" || part == "dayofyear" || part == "weekday") {
    seconds = n * 86400;
  } else if (part == "week") {
    seconds = n * 7 * 86400;
  } else if (part == "hour") {
    seconds = n * 3600;
  } else if (part == "minute") {
    seconds = n * 60;
  } else if (part == "second") {
    seconds = n;
  } else if (part == "millisecond") {
    std::int64_t total = v.nanos + n * 1000000;
    seconds =
        total >= 0 ? total / 1000000000 : -((-total + 999999999) / 1000000000);
    v.nanos = total - seconds * 1000000000;
  } else {
    ResultError(ctx,
                values::Error(
                    155, "'" + part + "' is not a recognized dateadd option."));
    return;
  }
  v = values::AddSeconds(v, seconds);
  SqlType t;
  if (digits < 0)
    t = TypeNamed("date");
  else if (off)
    t = *sql::ParseType("datetimeoffset(" + std::to_string(digits) + ")");
  else if (digits == 3)
    t = TypeNamed("datetime");
  else
    t = *sql::ParseType("datetime2(" + std::to_string(std::min(digits, 7)) +
                        ")");
  ResultText(ctx, values::FormatDateTime(v, t));
}

void DateDiff(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string part = NormalPart(sql::Lower(Text(argv[0])));
  DateTimeValue a, b;
  int digits = 0;
  bool off = false;
  if (!DateArg(argv[1], &a, &digits, &off) ||
      !DateArg(argv[2], &b, &digits, &off))
    return sqlite3_result_null(ctx);
  std::int64_t da = DaysOf(a), db = DaysOf(b);
  std::int64_t sa = da * 86400 + a.hour * 3600 + a.minute * 60 + a.second;
  std::int64_t sb = db * 86400 + b.hour * 3600 + b.minute * 60 + b.second;
  std::int64_t r = 0;
  if (part == "year")
    r = b.year - a.year;
  else if (part == "quarter")
    r = (b.year * 4 + (b.month - 1) / 3) - (a.year * 4 + (a.month - 1) / 3);
  else if (part == "month")
    r = (b.year * 12 + b.month) - (a.year * 12 + a.month);
  else if (part == "day" || part == "dayofyear" || part == "weekday")
    r = db - da;
  else if (part == "week")
    r = (db + 4 - DayOfWeek(db) - (da + 4 - DayOfWeek(da))) / 7;
  else if (part == "hour")
    r = sb / 3600 - sa / 3600;
  else if (part == "minute")
    r = sb / 60 - sa / 60;
  else if (part == "second")
    r = sb - sa;
  else if (part == "millisecond")
    r = (sb - sa) * 1000 + (b.nanos / 1000000 - a.nanos / 1000000);
  else {
    ResultError(
        ctx, values::Error(
                 155, "'" + part + "' is not a recognized datediff option."));
    return;
  }
  sqlite3_result_int64(ctx, r);
}

void YearFn(sqlite3_context* c, int, sqlite3_value** v) {
  SimpleDatePart(c, v[0], 0);
}
void MonthFn(sqlite3_context* c, int, sqlite3_value** v) {
  SimpleDatePart(c, v[0], 1);
}
void DayFn(sqlite3_context* c, int, sqlite3_value** v) {
  SimpleDatePart(c, v[0], 2);
}

}  // namespace

void RegisterDates(sqlite3* db, const Host* host) {
  static const Definition kFunctions[] = {
      {"tsql_getdate", 0, false, GetDate},
      {"tsql_getutcdate", 0, false, GetUtcDate},
      {"tsql_sysdatetimeoffset", 0, false, SysDateTimeOffset},
      {"tsql_year", 1, true, YearFn},
      {"tsql_month", 1, true, MonthFn},
      {"tsql_day", 1, true, DayFn},
      {"tsql_datepart", 2, true, DatePart},
      {"tsql_dateadd", 3, true, DateAdd},
      {"tsql_datediff", 3, true, DateDiff},
  };
  Define(db, host, kFunctions);
}

}  // namespace standin::functions::internal
