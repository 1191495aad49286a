// Dates and times as the stand-in stores them (text): parsing the forms
// SQL Server accepts, rounding to a type's precision, and formatting.
#include <cctype>
#include <cstdlib>

#include "common/calendar.h"
#include "engine/values/internal.h"

namespace standin::values {

namespace {

using common::CivilFromDays;
using common::DaysFromCivil;
using common::DaysInMonth;
using internal::Pad;
using internal::Trim;

bool ReadInt(const std::string& s, std::size_t* i, int digits_min,
             int digits_max, int* out) {
  int n = 0, v = 0;
  while (*i < s.size() && std::isdigit(static_cast<unsigned char>(s[*i])) &&
         n < digits_max) {
    v = v * 10 + (s[*i] - '0');
    ++*i;
    ++n;
  }
  if (n < digits_min) return false;
  *out = v;
  return true;
}

bool ParseTime(const std::string& s, std::size_t* i, DateTimeValue* v) {
  if (!ReadInt(s, i, 1, 2, &v->hour)) return false;
  if (*i >= s.size() || s[*i] != ':') return false;
  ++*i;
  if (!ReadInt(s, i, 1, 2, &v->minute)) return false;
  if (*i < s.size() && s[*i] == ':') {
    ++*i;
    if (!ReadInt(s, i, 1, 2, &v->second)) return false;
    if (*i < s.size() && s[*i] == '.') {
      ++*i;
      std::int64_t nanos = 0;
      int n = 0;
      while (*i < s.size() && std::isdigit(static_cast<unsigned char>(s[*i]))) {
        if (n < 9) {
          nanos = nanos * 10 + (s[*i] - '0');
          ++n;
        }
        ++*i;
      }
      while (n < 9) {
        nanos *= 10;
        ++n;
      }
      v->nanos = nanos;
    }
  }
  std::size_t j = *i;
  while (j < s.size() && s[j] == ' ') ++j;
  if (j + 1 < s.size() &&
      (std::toupper(static_cast<unsigned char>(s[j])) == 'A' ||
       std::toupper(static_cast<unsigned char>(s[j])) == 'P') &&
      std::toupper(static_cast<unsigned char>(s[j + 1])) == 'M') {
    bool pm = std::toupper(static_cast<unsigned char>(s[j])) == 'P';
    if (v->hour < 1 || v->hour > 12) return false;
    if (pm && v->hour != 12) v->hour += 12;
    if (!pm && v->hour == 12) v->hour = 0;
    *i = j + 2;
  }
  return v->hour < 24 && v->minute < 60 && v->second < 60;
}

}  // namespace

// Adds whole seconds to a value, carrying into the date.
DateTimeValue AddSeconds(const DateTimeValue& v, std::int64_t seconds) {
  std::int64_t days = DaysFromCivil(v.year, v.month, v.day);
  std::int64_t sod = v.hour * 3600 + v.minute * 60 + v.second + seconds;
  days += sod >= 0 ? sod / 86400 : -((-sod + 86399) / 86400);
  sod = ((sod % 86400) + 86400) % 86400;
  DateTimeValue r = v;
  CivilFromDays(days, &r.year, &r.month, &r.day);
  r.hour = static_cast<int>(sod / 3600);
  r.minute = static_cast<int>(sod / 60 % 60);
  r.second = static_cast<int>(sod % 60);
  return r;
}

bool ParseDateTime(const std::string& raw, DateTimeValue* out,
                   bool* has_offset) {
  std::string s = Trim(raw);
  DateTimeValue v;
  *has_offset = false;
  std::size_t i = 0;
  bool time_only =
      s.find(':') != std::string::npos &&
      (s.find('-') == std::string::npos || s.find(':') < s.find('-')) &&
      s.find('/') == std::string::npos &&
      (s.size() < 3 || s[2] == ':' || s[1] == ':');
  if (time_only) {
    v.year = 1900;
    if (!ParseTime(s, &i, &v)) return false;
  } else {
    int a = 0;
    std::size_t start = i;
    if (!ReadInt(s, &i, 1, 8, &a)) return false;
    std::size_t n = i - start;
    if (n == 8 && (i >= s.size() || s[i] == ' ' || s[i] == 'T')) {
      v.year = a / 10000;
      v.month = a / 100 % 100;
      v.day = a % 100;
    } else if (n == 4 && i < s.size() &&
               (s[i] == '-' || s[i] == '/' || s[i] == '.')) {
      char sep = s[i++];
      v.year = a;
      if (!ReadInt(s, &i, 1, 2, &v.month) || i >= s.size() || s[i] != sep)
        return false;
      ++i;
      if (!ReadInt(s, &i, 1, 2, &v.day)) return false;
    } else if (n <= 2 && i < s.size() &&
               (s[i] == '/' || s[i] == '-' || s[i] == '.')) {
      char sep = s[i++];
      v.month = a;
      if (!ReadInt(s, &i, 1, 2, &v.day) || i >= s.size() || s[i] != sep)
        return false;
      ++i;
      if (!ReadInt(s, &i, 4, 4, &v.year)) return false;
    } else {
      return false;
    }
    if (v.month < 1 || v.month > 12 || v.day < 1 || v.year < 1 ||
        v.year > 9999 || v.day > DaysInMonth(v.year, v.month))
      return false;
    if (i < s.size() && (s[i] == ' ' || s[i] == 'T')) {
      std::size_t j = i;
      while (j < s.size() && (s[j] == ' ' || s[j] == 'T')) ++j;
      if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
        i = j;
        if (!ParseTime(s, &i, &v)) return false;
      }
    }
  }
  while (i < s.size() && s[i] == ' ') ++i;
  if (i < s.size()) {
    if (s[i] == 'Z' || s[i] == 'z') {
      *has_offset = true;
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      int sign = s[i] == '-' ? -1 : 1;
      ++i;
      int oh = 0, om = 0;
      if (!ReadInt(s, &i, 1, 2, &oh)) return false;
      if (i < s.size() && s[i] == ':') {
        ++i;
        if (!ReadInt(s, &i, 2, 2, &om)) return false;
      }
      if (oh > 14 || om > 59) return false;
      v.offset_minutes = sign * (oh * 60 + om);
      *has_offset = true;
    }
  }
  if (i != s.size()) return false;
  *out = v;
  return true;
}

DateTimeValue RoundTo(const DateTimeValue& in, const SqlType& t) {
  DateTimeValue v = in;
  if (t.name == "date") {
    v.hour = v.minute = v.second = 0;
    v.nanos = 0;
    v.offset_minutes = 0;
    return v;
  }
  if (t.name == "datetime") {
    std::int64_t ticks = (v.nanos * 300 + 500000000) / 1000000000;
    v.nanos = 0;
    if (ticks >= 300) {
      v = AddSeconds(v, 1);
      ticks = 0;
    }
    std::int64_t ms = (ticks * 10 + 1) / 3;
    v.nanos = ms * 1000000;
    v.offset_minutes = 0;
    return v;
  }
  if (t.name == "smalldatetime") {
    bool up = v.second * 1000000000LL + v.nanos >= 29999000000LL;
    v.second = 0;
    v.nanos = 0;
    if (up) v = AddSeconds(v, 60);
    v.offset_minutes = 0;
    return v;
  }
  int scale =
      (t.name == "time" || t.name == "datetime2" || t.name == "datetimeoffset")
          ? t.scale
          : 7;
  std::int64_t unit = 1;
  for (int k = scale; k < 9; ++k) unit *= 10;
  std::int64_t rounded = (v.nanos + unit / 2) / unit * unit;
  if (rounded >= 1000000000) {
    v.nanos = 0;
    v = AddSeconds(v, 1);
  } else {
    v.nanos = rounded;
  }
  if (t.name != "datetimeoffset") v.offset_minutes = 0;
  if (t.name == "time") {
    v.year = 1900;
    v.month = v.day = 1;
  }
  return v;
}

std::string FormatDateTime(const DateTimeValue& in, const SqlType& t) {
  DateTimeValue v = RoundTo(in, t);
  std::string date =
      Pad(v.year, 4) + "-" + Pad(v.month, 2) + "-" + Pad(v.day, 2);
  std::string clock =
      Pad(v.hour, 2) + ":" + Pad(v.minute, 2) + ":" + Pad(v.second, 2);
  auto fraction = [&](int digits) {
    if (digits <= 0) return std::string();
    std::string f = Pad(v.nanos, 9).substr(0, static_cast<std::size_t>(digits));
    return "." + f;
  };
  if (t.name == "date") return date;
  if (t.name == "time") return clock + fraction(t.scale);
  if (t.name == "datetime") return date + " " + clock + fraction(3);
  if (t.name == "smalldatetime") return date + " " + clock;
  int scale =
      (t.name == "datetime2" || t.name == "datetimeoffset") ? t.scale : 7;
  std::string s = date + " " + clock + fraction(scale);
  if (t.name == "datetimeoffset") {
    int off = v.offset_minutes;
    s += std::string(" ") + (off < 0 ? "-" : "+") + Pad(std::abs(off) / 60, 2) +
         ":" + Pad(std::abs(off) % 60, 2);
  }
  return s;
}

}  // namespace standin::values
