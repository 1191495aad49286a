// Values as SQL Server converts them. One file of this size: the parsing,
// formatting and conversion of every type meet in Convert, which needs all.
#include "engine/values.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/calendar.h"
#include "sql/tokenizer.h"
#include "sql/types.h"

namespace standin::values {

namespace {

using common::CivilFromDays;
using common::DaysFromCivil;
using common::DaysInMonth;
using sql::Family;
using sql::FamilyOf;

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n'))
    ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' ||
                   s[e - 1] == '\n'))
    --e;
  return s.substr(b, e - b);
}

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

std::string Pad(std::int64_t v, int width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return (v < 0 ? "-" : "") + s;
}

bool IsBlankOrSign(const std::string& t) {
  return t.empty() || t == "+" || t == "-";
}

// Integer text: blanks around, an optional sign, digits only.
// 0: ok, 1: not a number, 2: out of range of int64.
int ParseIntText(const std::string& text, std::int64_t* out) {
  std::string t = Trim(text);
  // SQL Server reads an empty or blank text, or a lone sign, as 0.
  if (IsBlankOrSign(t)) {
    *out = 0;
    return 0;
  }
  std::size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i >= t.size()) return 1;
  unsigned __int128 v = 0;
  for (; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return 1;
    v = v * 10 + static_cast<unsigned>(t[i] - '0');
    if (v > (static_cast<unsigned __int128>(1) << 64))
      v = static_cast<unsigned __int128>(1) << 64;
  }
  if (!neg && v > static_cast<unsigned __int128>(
                      std::numeric_limits<std::int64_t>::max()))
    return 2;
  if (neg && v > static_cast<unsigned __int128>(
                     std::numeric_limits<std::int64_t>::max()) +
                     1)
    return 2;
  *out = neg ? static_cast<std::int64_t>(-static_cast<__int128>(v))
             : static_cast<std::int64_t>(v);
  return 0;
}

bool IntRange(const std::string& type, std::int64_t v) {
  if (type == "tinyint") return v >= 0 && v <= 255;
  if (type == "smallint") return v >= -32768 && v <= 32767;
  if (type == "int")
    return v >= std::numeric_limits<std::int32_t>::min() &&
           v <= std::numeric_limits<std::int32_t>::max();
  return true;
}

std::string Article(const std::string& type) {
  return (type == "int" ? "an " : "a ") + type;
}

ServerError ConversionFailed(const std::string& from, const std::string& text,
                             const std::string& to) {
  return Error(245, "Conversion failed when converting the " + from +
                        " value '" + text + "' to data type " + to + ".");
}

ServerError IntOverflow(const std::string& from, const std::string& text,
                        const std::string& to) {
  if (to == "int")
    return Error(248, "The conversion of the " + from + " value '" + text +
                          "' overflowed an int column.");
  if (to == "bigint")
    return Error(8114, "Error converting data type " + from + " to bigint.");
  return Error(244, "The conversion of the " + from + " value '" + text +
                        "' overflowed " + Article(to) +
                        " column. Use a larger integer column.");
}

ServerError ArithmeticOverflow(const std::string& to) {
  return Error(8115,
               "Arithmetic overflow error converting expression to data type " +
                   to + ".");
}

// A number that does not fit an integer target. SQL Server words it by the
// source type: int and smaller name the value, float and real name it with
// six decimals, wider exact types speak of an expression.
ServerError IntTargetOverflow(const std::string& from, const std::string& to,
                              const Cell& in) {
  if (from == "int" || from == "smallint" || from == "tinyint" ||
      from == "bit") {
    std::string v = CellText(in);
    return Error(220, "Arithmetic overflow error for data type " + to +
                          ", value = " + v + ".");
  }
  if ((from == "float" || from == "real") &&
      std::holds_alternative<double>(in)) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%f", std::get<double>(in));
    return Error(232, "Arithmetic overflow error for type " + to +
                          ", value = " + buf + ".");
  }
  return ArithmeticOverflow(to);
}

// The whole part of an exact decimal, false when it leaves int64.
bool DecimalWhole(const Decimal& d, std::int64_t* out) {
  bool neg = !d.digits.empty() && d.digits[0] == '-';
  std::string mag = neg ? d.digits.substr(1) : d.digits;
  mag = static_cast<int>(mag.size()) > d.scale
            ? mag.substr(0, mag.size() - static_cast<std::size_t>(d.scale))
            : "0";
  std::size_t nz = mag.find_first_not_of('0');
  mag = nz == std::string::npos ? "0" : mag.substr(nz);
  const std::string limit = neg ? "9223372036854775808" : "9223372036854775807";
  if (mag.size() > limit.size() || (mag.size() == limit.size() && mag > limit))
    return false;
  unsigned long long v = std::strtoull(mag.c_str(), nullptr, 10);
  *out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

// Whether an exact value scaled to 4 digits fits money (or smallmoney).
bool MoneyRange(const Decimal& d, bool small) {
  bool neg = !d.digits.empty() && d.digits[0] == '-';
  std::string mag = neg ? d.digits.substr(1) : d.digits;
  std::string limit =
      small ? (neg ? "2147483648" : "2147483647")
            : (neg ? "9223372036854775808" : "9223372036854775807");
  return mag.size() < limit.size() ||
         (mag.size() == limit.size() && mag <= limit);
}

// The source type as SQL Server names it in "converting <source> to data type
// numeric".
std::string SourceName(const std::string& from) {
  if (from == "decimal") return "numeric";
  if (from == "char" || from == "text") return "varchar";
  if (from == "nchar" || from == "ntext") return "nvarchar";
  return from;
}

}  // namespace

ServerError Error(int number, const std::string& message) {
  ServerError e;
  e.number = number;
  e.message = message;
  return e;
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

std::string DecimalText(const Decimal& d) {
  std::string digits = d.digits;
  bool neg = !digits.empty() && digits[0] == '-';
  if (neg) digits.erase(0, 1);
  if (digits.empty()) digits = "0";
  if (d.scale > 0) {
    while (static_cast<int>(digits.size()) <= d.scale)
      digits.insert(digits.begin(), '0');
    digits.insert(digits.end() - d.scale, '.');
  }
  bool zero = digits.find_first_not_of("0.") == std::string::npos;
  return (neg && !zero ? "-" : "") + digits;
}

bool ParseDecimal(const std::string& text, int scale, Decimal* out) {
  std::string t = Trim(text);
  std::size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    neg = t[i] == '-';
    ++i;
  }
  std::string int_part, frac_part;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
    int_part += t[i++];
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
      frac_part += t[i++];
  }
  if (i != t.size() || (int_part.empty() && frac_part.empty())) return false;
  bool round_up = static_cast<int>(frac_part.size()) > scale &&
                  frac_part[static_cast<std::size_t>(scale)] >= '5';
  frac_part.resize(static_cast<std::size_t>(scale), '0');
  std::string digits = int_part + frac_part;
  if (round_up) {
    int k = static_cast<int>(digits.size()) - 1;
    while (k >= 0 && digits[static_cast<std::size_t>(k)] == '9')
      digits[static_cast<std::size_t>(k--)] = '0';
    if (k < 0)
      digits.insert(digits.begin(), '1');
    else
      ++digits[static_cast<std::size_t>(k)];
  }
  std::size_t nz = digits.find_first_not_of('0');
  digits = nz == std::string::npos ? "0" : digits.substr(nz);
  out->digits = (neg && digits != "0" ? "-" : "") + digits;
  out->scale = scale;
  return true;
}

double DecimalToDouble(const Decimal& d) {
  return std::strtod(DecimalText(d).c_str(), nullptr);
}

Decimal DoubleToDecimal(double v, int scale) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", scale, v);
  Decimal d;
  if (!ParseDecimal(buf, scale, &d)) d = Decimal{"0", scale};
  return d;
}

std::string DoubleText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string NaturalType(const Cell& c) {
  switch (c.index()) {
    case 1:
      return "bigint";
    case 2:
      return "float";
    case 3:
      return "decimal";
    case 4:
      return "nvarchar";
    case 5:
      return "varbinary";
    case 6:
      return std::get<DateTimeValue>(c).offset_minutes != 0 ? "datetimeoffset"
                                                            : "datetime2";
    case 7:
      return "bit";
    default:
      return "int";
  }
}

Cell NumberLiteral(const std::string& text, std::string* type) {
  std::string t = Trim(text);
  if (t.find_first_of("eE") != std::string::npos) {
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end && *end == 0) {
      *type = "float";
      return v;
    }
  }
  std::size_t dot = t.find('.');
  int scale =
      dot == std::string::npos ? 0 : static_cast<int>(t.size() - dot - 1);
  Decimal d;
  if (!ParseDecimal(t, scale, &d)) {
    *type = "varchar";
    return text;
  }
  std::int64_t v = 0;
  if (dot == std::string::npos && DecimalWhole(d, &v) && IntRange("int", v)) {
    *type = "int";
    return v;
  }
  *type = "numeric";
  return d;
}

std::string CellText(const Cell& c) {
  switch (c.index()) {
    case 1:
      return std::to_string(std::get<std::int64_t>(c));
    case 2:
      return DoubleText(std::get<double>(c));
    case 3:
      return DecimalText(std::get<Decimal>(c));
    case 4:
      return std::get<std::string>(c);
    case 5: {
      std::string s = "0x";
      static const char* kHex = "0123456789ABCDEF";
      for (std::uint8_t b : std::get<std::vector<std::uint8_t>>(c)) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
      }
      return s;
    }
    case 6: {
      SqlType t;
      t.name = "datetime2";
      t.scale = 7;
      return FormatDateTime(std::get<DateTimeValue>(c), t);
    }
    case 7:
      return std::get<bool>(c) ? "1" : "0";
    default:
      return "";
  }
}

std::optional<ServerError> Convert(const Cell& in, const std::string& from_raw,
                                   const SqlType& to, Cell* out) {
  if (std::holds_alternative<Null>(in)) {
    *out = Null{};
    return std::nullopt;
  }
  std::string from = from_raw.empty() ? NaturalType(in) : from_raw;
  Family target = FamilyOf(to.name);
  const std::string* text = std::get_if<std::string>(&in);
  switch (target) {
    case Family::kInteger: {
      std::int64_t v = 0;
      if (text) {
        int r = ParseIntText(*text, &v);
        if (r == 1) return ConversionFailed(from, *text, to.name);
        if (r == 2 || !IntRange(to.name, v))
          return IntOverflow(from, *text, to.name);
      } else if (auto* i = std::get_if<std::int64_t>(&in)) {
        v = *i;
      } else if (auto* d = std::get_if<double>(&in)) {
        // 2^63 is the first double beyond int64; -2^63 is exactly its minimum.
        if (!(*d < 9223372036854775808.0 && *d >= -9223372036854775808.0))
          return IntTargetOverflow(from, to.name, in);
        v = static_cast<std::int64_t>(std::trunc(*d));
      } else if (auto* dec = std::get_if<Decimal>(&in)) {
        if (!DecimalWhole(*dec, &v)) return ArithmeticOverflow(to.name);
      } else if (auto* b = std::get_if<bool>(&in)) {
        v = *b ? 1 : 0;
      } else {
        return Error(206, "Operand type clash: " + from +
                              " is incompatible with " + to.name);
      }
      if (!IntRange(to.name, v)) return IntTargetOverflow(from, to.name, in);
      *out = v;
      return std::nullopt;
    }
    case Family::kBit: {
      if (text) {
        std::string t = sql::Lower(Trim(*text));
        if (t == "true") {
          *out = true;
        } else if (t == "false") {
          *out = false;
        } else {
          std::int64_t v = 0;
          if (ParseIntText(*text, &v) != 0)
            return ConversionFailed(from, *text, "bit");
          *out = v != 0;
        }
      } else if (auto* i = std::get_if<std::int64_t>(&in)) {
        *out = *i != 0;
      } else if (auto* d = std::get_if<double>(&in)) {
        *out = *d != 0;
      } else if (auto* dec = std::get_if<Decimal>(&in)) {
        *out = DecimalToDouble(*dec) != 0;
      } else if (auto* b = std::get_if<bool>(&in)) {
        *out = *b;
      } else {
        return Error(
            206, "Operand type clash: " + from + " is incompatible with bit");
      }
      return std::nullopt;
    }
    case Family::kDecimal:
    case Family::kMoney: {
      int scale = target == Family::kMoney ? 4 : to.scale;
      int precision = target == Family::kMoney
                          ? (to.name == "smallmoney" ? 10 : 19)
                          : to.precision;
      Decimal d;
      if (text) {
        std::string t = Trim(*text);
        if (target == Family::kMoney) {
          std::string cleaned;
          for (char ch : t)
            if (ch != ',' && ch != '$') cleaned += ch;
          t = cleaned;
        }
        if (t.empty() && target == Family::kMoney) t = "0";
        if (!ParseDecimal(t, scale, &d)) {
          if (target == Family::kMoney)
            return Error(235,
                         "Cannot convert a char value to money. The char value "
                         "has incorrect syntax.");
          return Error(8114,
                       "Error converting data type " + from + " to numeric.");
        }
      } else if (auto* i = std::get_if<std::int64_t>(&in)) {
        d.digits = std::to_string(*i) +
                   std::string(static_cast<std::size_t>(scale), '0');
        if (*i == 0) d.digits = "0";
        d.scale = scale;
      } else if (auto* db = std::get_if<double>(&in)) {
        d = DoubleToDecimal(*db, scale);
      } else if (auto* dec = std::get_if<Decimal>(&in)) {
        if (!ParseDecimal(DecimalText(*dec), scale, &d))
          d = Decimal{"0", scale};
      } else if (auto* b = std::get_if<bool>(&in)) {
        d = DoubleToDecimal(*b ? 1 : 0, scale);
      } else {
        return Error(206, "Operand type clash: " + from +
                              " is incompatible with " + to.name);
      }
      std::string mag = d.digits[0] == '-' ? d.digits.substr(1) : d.digits;
      bool fits = target == Family::kMoney
                      ? MoneyRange(d, to.name == "smallmoney")
                      : static_cast<int>(mag.size()) <= precision;
      if (!fits) {
        if (target == Family::kMoney) {
          if (text && to.name == "smallmoney")
            return Error(294,
                         "The conversion from char data type to smallmoney "
                         "data type resulted in a "
                         "smallmoney overflow error.");
          return ArithmeticOverflow(to.name);
        }
        return Error(8115, "Arithmetic overflow error converting " +
                               SourceName(from) + " to data type numeric.");
      }
      *out = d;
      return std::nullopt;
    }
    case Family::kFloat: {
      if (text) {
        std::string t = Trim(*text);
        char* end = nullptr;
        double v = std::strtod(t.c_str(), &end);
        if (t.empty())
          v = 0;
        else if (end == nullptr || *end != 0 ||
                 t.find_first_of("xXnN") != std::string::npos)
          return Error(8114, "Error converting data type " + from + " to " +
                                 to.name + ".");
        *out =
            to.name == "real" ? static_cast<double>(static_cast<float>(v)) : v;
      } else if (auto* i = std::get_if<std::int64_t>(&in)) {
        *out = static_cast<double>(*i);
      } else if (auto* d = std::get_if<double>(&in)) {
        *out = to.name == "real" ? static_cast<double>(static_cast<float>(*d))
                                 : *d;
      } else if (auto* dec = std::get_if<Decimal>(&in)) {
        *out = DecimalToDouble(*dec);
      } else if (auto* b = std::get_if<bool>(&in)) {
        *out = *b ? 1.0 : 0.0;
      } else {
        return Error(206, "Operand type clash: " + from +
                              " is incompatible with " + to.name);
      }
      return std::nullopt;
    }
    case Family::kChar:
    case Family::kNChar: {
      if (auto* dt = std::get_if<DateTimeValue>(&in)) {
        SqlType as;
        as.name = FamilyOf(from) == Family::kTemporal ? from : "datetime2";
        as.scale = 7;
        if (from == "datetimeoffset" || from == "datetime2" || from == "time")
          as.scale = 7;
        *out = FormatDateTime(*dt, as);
      } else {
        *out = CellText(in);
      }
      return std::nullopt;
    }
    case Family::kTemporal: {
      DateTimeValue v;
      if (text) {
        bool has_offset = false;
        if (!ParseDateTime(*text, &v, &has_offset))
          return Error(241,
                       "Conversion failed when converting date and/or time "
                       "from character string.");
        if (!has_offset) v.offset_minutes = 0;
      } else if (auto* dt = std::get_if<DateTimeValue>(&in)) {
        v = *dt;
      } else {
        return Error(206, "Operand type clash: " + from +
                              " is incompatible with " + to.name);
      }
      if (to.name == "datetime" && v.year < 1753)
        return Error(242, "The conversion of " + Article(from) +
                              " data type to a datetime data type resulted in "
                              "an out-of-range value.");
      if (to.name == "smalldatetime" && (v.year < 1900 || v.year > 2079))
        return Error(298, "The conversion from " + from +
                              " data type to smalldatetime data type resulted "
                              "in a smalldatetime overflow error.");
      *out = RoundTo(v, to);
      return std::nullopt;
    }
    case Family::kGuid: {
      if (text) {
        std::string t = Trim(*text);
        if (!t.empty() && t.front() == '{' && t.back() == '}')
          t = t.substr(1, t.size() - 2);
        bool ok = t.size() == 36;
        for (std::size_t k = 0; ok && k < t.size(); ++k)
          ok = (k == 8 || k == 13 || k == 18 || k == 23)
                   ? t[k] == '-'
                   : std::isxdigit(static_cast<unsigned char>(t[k])) != 0;
        if (!ok)
          return Error(8169,
                       "Conversion failed when converting from a character "
                       "string to uniqueidentifier.");
        for (char& ch : t)
          ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        *out = t;
        return std::nullopt;
      }
      *out = in;
      return std::nullopt;
    }
    default:
      *out = in;
      return std::nullopt;
  }
}

std::string JsonString(const std::string& s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        r += "\\\"";
        break;
      case '\\':
        r += "\\\\";
        break;
      case '\n':
        r += "\\n";
        break;
      case '\r':
        r += "\\r";
        break;
      case '\t':
        r += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          r += buf;
        } else {
          r += static_cast<char>(c);
        }
    }
  }
  return r + "\"";
}

std::string CellJson(const Cell& c, const SqlType& type) {
  switch (c.index()) {
    case 0:
      return "null";
    case 1:
      return std::to_string(std::get<std::int64_t>(c));
    case 2: {
      double d = std::get<double>(c);
      if (!std::isfinite(d)) return JsonString(DoubleText(d));
      return DoubleText(d);
    }
    case 3:
      return DecimalText(std::get<Decimal>(c));
    case 6: {
      SqlType t = type;
      if (FamilyOf(t.name) != Family::kTemporal) {
        t.name = "datetime2";
        t.scale = 7;
      }
      return JsonString(FormatDateTime(std::get<DateTimeValue>(c), t));
    }
    case 7:
      return std::get<bool>(c) ? "true" : "false";
    default:
      return JsonString(CellText(c));
  }
}

}  // namespace standin::values
