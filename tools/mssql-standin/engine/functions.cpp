// SQLite functions and collations for translated T-SQL. One file of this
// size: a table registers them all, each function a few lines next to it.
#include "engine/functions.h"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <random>

#include "common/calendar.h"
#include "engine/values.h"
#include "sql/tokenizer.h"
#include "sql/types.h"

namespace standin::functions {

namespace {

thread_local std::uint64_t current_connection = 0;

// ---- UTF-8 and case folding ---------------------------------------------

std::uint32_t NextCodePoint(const unsigned char*& p, const unsigned char* end) {
  unsigned char c = *p++;
  if (c < 0x80) return c;
  int extra = (c >= 0xF0) ? 3 : (c >= 0xE0) ? 2 : (c >= 0xC0) ? 1 : 0;
  std::uint32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra && p < end && (*p & 0xC0) == 0x80; ++k)
    cp = (cp << 6) | (*p++ & 0x3F);
  return cp;
}

std::uint32_t Fold(std::uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0xC0) return cp;
  if (cp <= 0xDE && cp != 0xD7) return cp + 32;
  if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177))
    return cp | 1;
  if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E))
    return (cp & 1) ? cp + 1 : cp;
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  if (cp >= 0xFF21 && cp <= 0xFF3A) return cp + 32;
  return cp;
}

int TrimmedLength(const void* data, int n) {
  const char* s = static_cast<const char*>(data);
  while (n > 0 && s[n - 1] == ' ') --n;
  return n;
}

int CollateNoCase(void*, int n1, const void* d1, int n2, const void* d2) {
  n1 = TrimmedLength(d1, n1);
  n2 = TrimmedLength(d2, n2);
  const unsigned char* a = static_cast<const unsigned char*>(d1);
  const unsigned char* b = static_cast<const unsigned char*>(d2);
  const unsigned char* ae = a + n1;
  const unsigned char* be = b + n2;
  while (a < ae && b < be) {
    std::uint32_t x = Fold(NextCodePoint(a, ae));
    std::uint32_t y = Fold(NextCodePoint(b, be));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a < ae) return 1;
  if (b < be) return -1;
  return 0;
}

std::size_t CharCount(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Byte offset of character `index` (0-based) in s.
std::size_t ByteOffset(const std::string& s, std::size_t index) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == index) return i;
      ++n;
    }
  }
  return s.size();
}

// ---- helpers -------------------------------------------------------------

std::string Text(sqlite3_value* v) {
  const unsigned char* t = sqlite3_value_text(v);
  return t ? std::string(reinterpret_cast<const char*>(t),
                         static_cast<std::size_t>(sqlite3_value_bytes(v)))
           : "";
}

void ResultError(sqlite3_context* ctx, const ServerError& e) {
  std::string m = "tsql:" + std::to_string(e.number) + ":" + e.message;
  sqlite3_result_error(ctx, m.c_str(), static_cast<int>(m.size()));
}

void ResultText(sqlite3_context* ctx, const std::string& s) {
  sqlite3_result_text(ctx, s.c_str(), static_cast<int>(s.size()),
                      SQLITE_TRANSIENT);
}

Cell CellOf(sqlite3_value* v, std::string* type) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      *type = "int";
      return static_cast<std::int64_t>(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      *type = "float";
      return sqlite3_value_double(v);
    case SQLITE_TEXT:
      *type = "varchar";
      return Text(v);
    case SQLITE_BLOB: {
      *type = "varbinary";
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
      return std::vector<std::uint8_t>(p, p + sqlite3_value_bytes(v));
    }
    default:
      *type = "int";
      return Null{};
  }
}

void ResultCell(sqlite3_context* ctx, const Cell& c, const SqlType& t) {
  switch (c.index()) {
    case 0:
      sqlite3_result_null(ctx);
      break;
    case 1:
      sqlite3_result_int64(ctx, std::get<std::int64_t>(c));
      break;
    case 2:
      sqlite3_result_double(ctx, std::get<double>(c));
      break;
    case 3: {
      const Decimal& d = std::get<Decimal>(c);
      if (d.scale == 0 && d.digits.size() < 19)
        sqlite3_result_int64(ctx, std::strtoll(d.digits.c_str(), nullptr, 10));
      else
        sqlite3_result_double(ctx, values::DecimalToDouble(d));
      break;
    }
    case 4:
      ResultText(ctx, std::get<std::string>(c));
      break;
    case 5: {
      const auto& b = std::get<std::vector<std::uint8_t>>(c);
      sqlite3_result_blob(ctx, b.data(), static_cast<int>(b.size()),
                          SQLITE_TRANSIENT);
      break;
    }
    case 6:
      ResultText(ctx, values::FormatDateTime(std::get<DateTimeValue>(c), t));
      break;
    case 7:
      sqlite3_result_int(ctx, std::get<bool>(c) ? 1 : 0);
      break;
  }
}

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

SqlType TypeNamed(const char* text) { return *sql::ParseType(text); }

// ---- functions -----------------------------------------------------------

void Add(sqlite3_context* ctx, int, sqlite3_value** argv) {
  int ta = sqlite3_value_type(argv[0]), tb = sqlite3_value_type(argv[1]);
  if (ta == SQLITE_NULL || tb == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  if ((ta == SQLITE_TEXT && tb == SQLITE_TEXT) ||
      (ta == SQLITE_BLOB && tb == SQLITE_BLOB)) {
    if (ta == SQLITE_TEXT) {
      ResultText(ctx, Text(argv[0]) + Text(argv[1]));
    } else {
      std::string a(static_cast<const char*>(sqlite3_value_blob(argv[0])),
                    static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
      a.append(static_cast<const char*>(sqlite3_value_blob(argv[1])),
               static_cast<std::size_t>(sqlite3_value_bytes(argv[1])));
      sqlite3_result_blob(ctx, a.data(), static_cast<int>(a.size()),
                          SQLITE_TRANSIENT);
    }
    return;
  }
  // A text meeting a number converts to the number's type.
  Cell a, b;
  for (int k = 0; k < 2; ++k) {
    sqlite3_value* v = argv[k];
    sqlite3_value* other = argv[1 - k];
    Cell& out = k == 0 ? a : b;
    if (sqlite3_value_type(v) == SQLITE_TEXT) {
      SqlType target = TypeNamed(
          sqlite3_value_type(other) == SQLITE_INTEGER ? "int" : "float");
      std::string text = Text(v);
      if (auto err = values::Convert(text, "varchar", target, &out)) {
        ResultError(ctx, *err);
        return;
      }
    } else if (sqlite3_value_type(v) == SQLITE_INTEGER) {
      out = static_cast<std::int64_t>(sqlite3_value_int64(v));
    } else {
      out = sqlite3_value_double(v);
    }
  }
  if (std::holds_alternative<std::int64_t>(a) &&
      std::holds_alternative<std::int64_t>(b)) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(std::get<std::int64_t>(a),
                               std::get<std::int64_t>(b), &r)) {
      ResultError(ctx, values::Error(8115,
                                     "Arithmetic overflow error converting "
                                     "expression to data type bigint."));
      return;
    }
    sqlite3_result_int64(ctx, r);
    return;
  }
  auto as_double = [](const Cell& c) {
    return std::holds_alternative<std::int64_t>(c)
               ? static_cast<double>(std::get<std::int64_t>(c))
               : std::get<double>(c);
  };
  sqlite3_result_double(ctx, as_double(a) + as_double(b));
}

void Len(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL)
    return sqlite3_result_null(ctx);
  std::string s = Text(argv[0]);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(CharCount(s)));
}

void DataLength(sqlite3_context* ctx, int, sqlite3_value** argv) {
  int t = sqlite3_value_type(argv[0]);
  if (t == SQLITE_NULL) return sqlite3_result_null(ctx);
  if (t == SQLITE_INTEGER) return sqlite3_result_int(ctx, 4);
  if (t == SQLITE_FLOAT) return sqlite3_result_int(ctx, 8);
  if (t == SQLITE_BLOB)
    return sqlite3_result_int(ctx, sqlite3_value_bytes(argv[0]));
  sqlite3_result_int(ctx, sqlite3_value_bytes16(argv[0]));
}

void CharIndex(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL ||
      sqlite3_value_type(argv[1]) == SQLITE_NULL)
    return sqlite3_result_null(ctx);
  std::string needle = Text(argv[0]), hay = Text(argv[1]);
  std::size_t start =
      argc > 2 && sqlite3_value_int64(argv[2]) > 1
          ? static_cast<std::size_t>(sqlite3_value_int64(argv[2]) - 1)
          : 0;
  std::size_t chars = CharCount(hay), nlen = CharCount(needle);
  if (nlen == 0) return sqlite3_result_int(ctx, 0);
  for (std::size_t i = start; i + nlen <= chars; ++i) {
    std::size_t b = ByteOffset(hay, i), e = ByteOffset(hay, i + nlen);
    std::string part = hay.substr(b, e - b);
    if (CompareNoCase(part, needle) == 0 && part.size() >= needle.size() - 0) {
      sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(i + 1));
      return;
    }
  }
  sqlite3_result_int(ctx, 0);
}

void LeftRight(sqlite3_context* ctx, int, sqlite3_value** argv, bool left) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL ||
      sqlite3_value_type(argv[1]) == SQLITE_NULL)
    return sqlite3_result_null(ctx);
  std::string s = Text(argv[0]);
  sqlite3_int64 n = sqlite3_value_int64(argv[1]);
  if (n < 0) {
    ResultError(
        ctx, values::Error(
                 536, std::string("Invalid length parameter passed to the ") +
                          (left ? "left" : "right") + " function."));
    return;
  }
  std::size_t chars = CharCount(s);
  std::size_t take = std::min<std::size_t>(chars, static_cast<std::size_t>(n));
  if (left)
    ResultText(ctx, s.substr(0, ByteOffset(s, take)));
  else
    ResultText(ctx, s.substr(ByteOffset(s, chars - take)));
}

void Concat(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::string r;
  for (int i = 0; i < argc; ++i)
    if (sqlite3_value_type(argv[i]) != SQLITE_NULL) r += Text(argv[i]);
  ResultText(ctx, r);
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

void NewId(sqlite3_context* ctx, int, sqlite3_value**) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* kHex = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
    int nibble = static_cast<int>(rng() & 15);
    if (i == 12) nibble = 4;
    if (i == 16) nibble = 8 | (nibble & 3);
    s += kHex[nibble];
  }
  ResultText(ctx, s);
}

void Rounding(sqlite3_context* ctx, sqlite3_value* v, bool up) {
  int t = sqlite3_value_type(v);
  if (t == SQLITE_NULL) return sqlite3_result_null(ctx);
  if (t == SQLITE_INTEGER)
    return sqlite3_result_int64(ctx, sqlite3_value_int64(v));
  double d = sqlite3_value_double(v);
  sqlite3_result_double(ctx, up ? std::ceil(d) : std::floor(d));
}

void Cast(sqlite3_context* ctx, int argc, sqlite3_value** argv, bool is_try);

// tsql_conv(value, to, from): a column of type `from` converted to `to`
// for a comparison, with SQL Server's errors.
void Conv(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::optional<SqlType> type = sql::ParseType(Text(argv[1]));
  if (!type) return sqlite3_result_null(ctx);
  std::string from;
  Cell in = CellOf(argv[0], &from);
  if (sqlite3_value_type(argv[0]) == SQLITE_TEXT)
    from = sql::Lower(Text(argv[2]));
  if (from == "char") from = "varchar";
  if (from == "nchar") from = "nvarchar";
  Cell out;
  if (auto err = values::Convert(in, from, *type, &out))
    return ResultError(ctx, *err);
  ResultCell(ctx, out, *type);
}

void Cast(sqlite3_context* ctx, int argc, sqlite3_value** argv, bool is_try) {
  std::string type_text = Text(argv[1]);
  std::optional<SqlType> type = sql::ParseType(type_text);
  if (!type) {
    ResultError(ctx, values::Error(243, "Type " + type_text +
                                            " is not a defined system type."));
    return;
  }
  std::string from;
  Cell in = CellOf(argv[0], &from);
  int style = argc > 2 ? sqlite3_value_int(argv[2]) : 0;
  // Dates stored as text, converted to text with a style.
  if (argc > 2 && sql::IsText(type->name) &&
      std::holds_alternative<std::string>(in)) {
    DateTimeValue dt;
    bool has_offset = false;
    if (values::ParseDateTime(std::get<std::string>(in), &dt, &has_offset)) {
      char buf[64];
      switch (style) {
        case 120:
        case 20:
          std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d",
                        dt.year, dt.month, dt.day, dt.hour, dt.minute,
                        dt.second);
          in = std::string(buf);
          break;
        case 121:
        case 21:
          std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d",
                        dt.year, dt.month, dt.day, dt.hour, dt.minute,
                        dt.second, static_cast<int>(dt.nanos / 1000000));
          in = std::string(buf);
          break;
        case 23:
          std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", dt.year, dt.month,
                        dt.day);
          in = std::string(buf);
          break;
        case 112:
          std::snprintf(buf, sizeof buf, "%04d%02d%02d", dt.year, dt.month,
                        dt.day);
          in = std::string(buf);
          break;
        case 108:
        case 8:
          std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", dt.hour, dt.minute,
                        dt.second);
          in = std::string(buf);
          break;
        case 126:
          std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d",
                        dt.year, dt.month, dt.day, dt.hour, dt.minute,
                        dt.second, static_cast<int>(dt.nanos / 1000000));
          in = std::string(buf);
          break;
        default:
          break;
      }
    }
  }
  Cell out;
  if (auto err = values::Convert(in, from, *type, &out)) {
    if (is_try) return sqlite3_result_null(ctx);
    ResultError(ctx, *err);
    return;
  }
  if (auto* s = std::get_if<std::string>(&out); s && type->max_length > 0) {
    std::size_t chars = sql::FamilyOf(type->name) == sql::Family::kNChar
                            ? static_cast<std::size_t>(type->max_length / 2)
                            : static_cast<std::size_t>(type->max_length);
    if (CharCount(*s) > chars) *s = s->substr(0, ByteOffset(*s, chars));
  }
  ResultCell(ctx, out, *type);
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
    r = ((DaysOf(v) + 4) % 7 + 7) % 7 + 1;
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
  std::int64_t days = DaysOf(v);
  std::int64_t sod = v.hour * 3600 + v.minute * 60 + v.second + seconds;
  days += sod >= 0 ? sod / 86400 : -((-sod + 86399) / 86400);
  sod = ((sod % 86400) + 86400) % 86400;
  common::CivilFromDays(days, &v.year, &v.month, &v.day);
  v.hour = static_cast<int>(sod / 3600);
  v.minute = static_cast<int>(sod / 60 % 60);
  v.second = static_cast<int>(sod % 60);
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
    r = (db + 4 - ((db + 4) % 7 + 7) % 7 - (da + 4 - ((da + 4) % 7 + 7) % 7)) /
        7;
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

const Host* HostOf(sqlite3_context* ctx) {
  return static_cast<const Host*>(sqlite3_user_data(ctx));
}

void ObjectIdFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string name = Text(argv[0]);
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(dot + 1);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  std::int64_t id = HostOf(ctx)->ObjectId(name);
  if (id == 0) return sqlite3_result_null(ctx);
  sqlite3_result_int64(ctx, id);
}

void ObjectNameFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string name = HostOf(ctx)->ObjectName(sqlite3_value_int64(argv[0]));
  if (name.empty()) return sqlite3_result_null(ctx);
  ResultText(ctx, name);
}

void TypeNameFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  static const char* kNames[] = {"bigint",
                                 "int",
                                 "smallint",
                                 "tinyint",
                                 "bit",
                                 "decimal",
                                 "numeric",
                                 "money",
                                 "smallmoney",
                                 "float",
                                 "real",
                                 "char",
                                 "varchar",
                                 "text",
                                 "nchar",
                                 "nvarchar",
                                 "ntext",
                                 "sysname",
                                 "binary",
                                 "varbinary",
                                 "image",
                                 "timestamp",
                                 "date",
                                 "time",
                                 "datetime",
                                 "smalldatetime",
                                 "datetime2",
                                 "datetimeoffset",
                                 "uniqueidentifier",
                                 "sql_variant",
                                 "xml"};
  int id = sqlite3_value_int(argv[0]);
  for (const char* n : kNames)
    if (sql::UserTypeId(n) == id) return ResultText(ctx, n);
  sqlite3_result_null(ctx);
}

void ConstText(sqlite3_context* ctx, const char* s) { ResultText(ctx, s); }

}  // namespace

void SetCurrentConnection(std::uint64_t id) { current_connection = id; }

int CompareNoCase(const std::string& a, const std::string& b) {
  return CollateNoCase(nullptr, static_cast<int>(a.size()), a.data(),
                       static_cast<int>(b.size()), b.data());
}

std::optional<ServerError> ErrorFromMessage(const std::string& message) {
  if (message.rfind("tsql:", 0) != 0) return std::nullopt;
  std::size_t colon = message.find(':', 5);
  if (colon == std::string::npos) return std::nullopt;
  ServerError e;
  e.number = std::atoi(message.substr(5, colon - 5).c_str());
  e.message = message.substr(colon + 1);
  return e;
}

void Register(sqlite3* db, const Host* host) {
  sqlite3_create_collation_v2(db, "NOCASE", SQLITE_UTF8, nullptr, CollateNoCase,
                              nullptr);
  const int kFlags = SQLITE_UTF8;
  const int kDet = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  auto fn = [&](const char* name, int argc, int flags,
                void (*f)(sqlite3_context*, int, sqlite3_value**)) {
    sqlite3_create_function_v2(db, name, argc, flags, const_cast<Host*>(host),
                               f, nullptr, nullptr, nullptr);
  };
  fn("tsql_add", 2, kDet, Add);
  fn("tsql_len", 1, kDet, Len);
  fn("tsql_datalength", 1, kDet, DataLength);
  fn("tsql_charindex", 2, kDet, CharIndex);
  fn("tsql_charindex", 3, kDet, CharIndex);
  fn("tsql_left", 2, kDet, [](sqlite3_context* c, int n, sqlite3_value** v) {
    LeftRight(c, n, v, true);
  });
  fn("tsql_right", 2, kDet, [](sqlite3_context* c, int n, sqlite3_value** v) {
    LeftRight(c, n, v, false);
  });
  fn("tsql_concat", -1, kDet, Concat);
  fn("tsql_getdate", 0, kFlags, GetDate);
  fn("tsql_getutcdate", 0, kFlags, GetUtcDate);
  fn("tsql_sysdatetimeoffset", 0, kFlags, SysDateTimeOffset);
  fn("tsql_newid", 0, kFlags, NewId);
  fn("tsql_ceiling", 1, kDet, [](sqlite3_context* c, int, sqlite3_value** v) {
    Rounding(c, v[0], true);
  });
  fn("tsql_floor", 1, kDet, [](sqlite3_context* c, int, sqlite3_value** v) {
    Rounding(c, v[0], false);
  });
  fn("tsql_conv", 3, kDet, Conv);
  fn("tsql_cast", 2, kDet, [](sqlite3_context* c, int n, sqlite3_value** v) {
    Cast(c, n, v, false);
  });
  fn("tsql_cast", 3, kDet, [](sqlite3_context* c, int n, sqlite3_value** v) {
    Cast(c, n, v, false);
  });
  fn("tsql_try_cast", 2, kDet,
     [](sqlite3_context* c, int n, sqlite3_value** v) { Cast(c, n, v, true); });
  fn("tsql_try_cast", 3, kDet,
     [](sqlite3_context* c, int n, sqlite3_value** v) { Cast(c, n, v, true); });
  fn("tsql_year", 1, kDet, [](sqlite3_context* c, int, sqlite3_value** v) {
    SimpleDatePart(c, v[0], 0);
  });
  fn("tsql_month", 1, kDet, [](sqlite3_context* c, int, sqlite3_value** v) {
    SimpleDatePart(c, v[0], 1);
  });
  fn("tsql_day", 1, kDet, [](sqlite3_context* c, int, sqlite3_value** v) {
    SimpleDatePart(c, v[0], 2);
  });
  fn("tsql_datepart", 2, kDet, DatePart);
  fn("tsql_dateadd", 3, kDet, DateAdd);
  fn("tsql_datediff", 3, kDet, DateDiff);
  fn("tsql_object_id", 1, kFlags, ObjectIdFn);
  fn("tsql_object_id", 2, kFlags, ObjectIdFn);
  fn("tsql_object_name", 1, kFlags, ObjectNameFn);
  fn("tsql_type_name", 1, kDet, TypeNameFn);
  fn("tsql_schema_name", 0, kDet,
     [](sqlite3_context* c, int, sqlite3_value**) { ConstText(c, "dbo"); });
  fn("tsql_schema_name", 1, kDet,
     [](sqlite3_context* c, int, sqlite3_value**) { ConstText(c, "dbo"); });
  fn("tsql_db_name", 0, kFlags, [](sqlite3_context* c, int, sqlite3_value**) {
    ResultText(c, HostOf(c)->DatabaseName());
  });
  fn("tsql_db_name", 1, kFlags, [](sqlite3_context* c, int, sqlite3_value**) {
    ResultText(c, HostOf(c)->DatabaseName());
  });
  fn("tsql_user_name", 0, kDet,
     [](sqlite3_context* c, int, sqlite3_value**) { ConstText(c, "dbo"); });
  fn("tsql_host_name", 0, kDet,
     [](sqlite3_context* c, int, sqlite3_value**) { ConstText(c, ""); });
  fn("tsql_app_name", 0, kDet,
     [](sqlite3_context* c, int, sqlite3_value**) { ConstText(c, ""); });
  fn("tsql_version", 0, kDet, [](sqlite3_context* c, int, sqlite3_value**) {
    ResultText(c, std::string("Microsoft SQL Server 2022 - 16.0.2000.5 (X64) "
                              "test stand-in on SQLite ") +
                      sqlite3_libversion());
  });
  fn("tsql_spid", 0, kFlags, [](sqlite3_context* c, int, sqlite3_value**) {
    sqlite3_result_int64(c, static_cast<sqlite3_int64>(current_connection));
  });
  fn("tsql_trancount", 0, kFlags, [](sqlite3_context* c, int, sqlite3_value**) {
    sqlite3_result_int(c, HostOf(c)->TranCount(current_connection));
  });
  fn("tsql_serverproperty", 1, kFlags,
     [](sqlite3_context* c, int, sqlite3_value** v) {
       std::string p = sql::Lower(Text(v[0]));
       if (p == "productversion") return ConstText(c, "16.0.2000.5");
       if (p == "productlevel") return ConstText(c, "RTM");
       if (p == "edition") return ConstText(c, "Developer Edition (64-bit)");
       if (p == "engineedition") return sqlite3_result_int(c, 3);
       if (p == "collation") return ConstText(c, sql::kDefaultCollation);
       if (p == "servername" || p == "machinename")
         return ConstText(c, "standin");
       sqlite3_result_null(c);
     });
  fn("tsql_space", 1, kDet, [](sqlite3_context* c, int, sqlite3_value** v) {
    sqlite3_int64 n = sqlite3_value_int64(v[0]);
    if (n < 0) return sqlite3_result_null(c);
    ResultText(
        c,
        std::string(static_cast<std::size_t>(std::min<sqlite3_int64>(n, 8000)),
                    ' '));
  });
  fn("tsql_replicate", 2, kDet, [](sqlite3_context* c, int, sqlite3_value** v) {
    if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
    std::string s = Text(v[0]), r;
    sqlite3_int64 n = sqlite3_value_int64(v[1]);
    if (n < 0) return sqlite3_result_null(c);
    for (sqlite3_int64 i = 0; i < n && r.size() < 1000000; ++i) r += s;
    ResultText(c, r);
  });
  fn("tsql_reverse", 1, kDet, [](sqlite3_context* c, int, sqlite3_value** v) {
    if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
    std::string s = Text(v[0]), r;
    std::size_t n = CharCount(s);
    for (std::size_t i = n; i > 0; --i) {
      std::size_t b = ByteOffset(s, i - 1), e = ByteOffset(s, i);
      r += s.substr(b, e - b);
    }
    ResultText(c, r);
  });
  fn("tsql_str", 1, kDet, [](sqlite3_context* c, int, sqlite3_value** v) {
    if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%10.0f", sqlite3_value_double(v[0]));
    ResultText(c, buf);
  });
  fn("tsql_square", 1, kDet, [](sqlite3_context* c, int, sqlite3_value** v) {
    if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
    double d = sqlite3_value_double(v[0]);
    sqlite3_result_double(c, d * d);
  });
  fn("tsql_power", 2, kDet, [](sqlite3_context* c, int, sqlite3_value** v) {
    if (sqlite3_value_type(v[0]) == SQLITE_NULL ||
        sqlite3_value_type(v[1]) == SQLITE_NULL)
      return sqlite3_result_null(c);
    double r = std::pow(sqlite3_value_double(v[0]), sqlite3_value_double(v[1]));
    if (sqlite3_value_type(v[0]) == SQLITE_INTEGER && std::fabs(r) < 9e18)
      sqlite3_result_int64(c, static_cast<sqlite3_int64>(r));
    else
      sqlite3_result_double(c, r);
  });
  fn("tsql_sqrt", 1, kDet, [](sqlite3_context* c, int, sqlite3_value** v) {
    if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
    sqlite3_result_double(c, std::sqrt(sqlite3_value_double(v[0])));
  });
  fn("tsql_sign", 1, kDet, [](sqlite3_context* c, int, sqlite3_value** v) {
    if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
    double d = sqlite3_value_double(v[0]);
    sqlite3_result_int(c, d > 0 ? 1 : d < 0 ? -1 : 0);
  });
}

}  // namespace standin::functions
