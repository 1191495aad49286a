// Encodes result columns and return values for the wire (TYPE_INFO and
// values, down-level forms for TDS 7.1/7.2) and decodes RPC parameters.
// One file of this size: each of its parts is a switch over the same set of
// wire types, kept side by side so that a new type is added in one place.
#include "tds/types.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/ascii.h"
#include "common/calendar.h"
#include "common/decimal.h"

namespace standin::tds {
namespace {

using common::CivilFromDays;
using common::DaysFromCivil;
using common::DivRound;
using common::i128;
using common::I128ToString;
using common::ParseDecimalText;
using common::ParseI128;
using common::Pow10;
using common::Pow10Big;
using common::u128;

constexpr std::int64_t kNanosPerDay = 86400LL * 1000000000LL;

// Pads with zeros on the left and never shortens: Pad(7, 2) gives 07, while Pad(123, 2) stays 123.
// The zeros would land in front of a minus sign, which is why OffsetText takes the sign off first.
std::string Pad(std::int64_t v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), '0');
  return s;
}

// Cuts the fraction instead of rounding it: 129999999 nanoseconds at two digits give .12. Padding
// to nine places first keeps leading zeros, so 5000000 at three digits gives .005.
std::string Fraction(std::int64_t nanos, int digits) {
  if (digits <= 0) return "";
  std::string s = Pad(nanos, 9).substr(0, digits);
  return "." + s;
}

std::string DateText(const DateTimeValue& v) {
  return Pad(v.year, 4) + "-" + Pad(v.month, 2) + "-" + Pad(v.day, 2);
}
std::string TimeText(const DateTimeValue& v, int digits) {
  return Pad(v.hour, 2) + ":" + Pad(v.minute, 2) + ":" + Pad(v.second, 2) +
         Fraction(v.nanos, digits);
}
// The sign is written apart from the absolute value, so that -90 becomes -01:30 and the division
// and remainder work on a positive number.
std::string OffsetText(int minutes) {
  char sign = minutes < 0 ? '-' : '+';
  int m = std::abs(minutes);
  return std::string(1, sign) + Pad(m / 60, 2) + ":" + Pad(m % 60, 2);
}

// Parses "YYYY-MM-DD[ |T]hh:mm[:ss[.f+]][ ][Z|+hh:mm|-hh:mm]" or "hh:mm:ss..."
// (time only). Surrounding blanks are allowed.
bool ParseDateTimeText(const std::string& text, DateTimeValue& out) {
  std::string s = text;
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return false;
  s = s.substr(b);
  std::size_t i = 0;
  // Reads up to max_digits digits at the cursor i and moves past them. It returns false when there
  // is no digit, but v has been set to 0 by then, which the optional offset minutes rely on.
  auto number = [&](int max_digits, int& v) {
    int n = 0;
    v = 0;
    while (i < s.size() && n < max_digits &&
           std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i++] - '0');
      ++n;
    }
    return n > 0;
  };
  DateTimeValue v;
  int a;
  // The first digits are either a year or an hour, and the character after them decides: a dash
  // starts a date, a colon starts a time, anything else fails.
  if (!number(4, a)) return false;
  if (i < s.size() && s[i] == '-') {
    v.year = a;
    ++i;
    if (!number(2, v.month) || i >= s.size() || s[i] != '-') return false;
    ++i;
    if (!number(2, v.day)) return false;
    if (i < s.size() && (s[i] == ' ' || s[i] == 'T')) {
      while (i < s.size() && (s[i] == ' ' || s[i] == 'T')) ++i;
      if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        if (!number(2, v.hour)) return false;
      } else {
        // A date without a time is complete here. The jump skips the time fields, which keep their
        // defaults, but still lets a zone suffix and trailing blanks be checked.
        goto tail;
      }
    } else {
      goto tail;
    }
  } else if (i < s.size() && s[i] == ':') {
    // A bare time is placed in 1900; month and day keep the defaults of DateTimeValue. ReadParam
    // uses the same year for time parameters.
    v.year = 1900;
    v.hour = a;
  } else {
    return false;
  }
  // An hour needs its minutes: "2024-01-02 10" is rejected here, while "2024-01-02 10:30" goes on
  // with zero or more optional parts.
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!number(2, v.minute)) return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!number(2, v.second)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::int64_t ns = 0;
      int n = 0;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        // Digits after the ninth are skipped without being stored, so a long fraction cannot
        // overflow ns. The loop that follows scales short fractions up: .5 is stored as 5 and
        // multiplied by ten eight times to give 500000000.
        if (n < 9) {
          ns = ns * 10 + (s[i] - '0');
          ++n;
        }
        ++i;
      }
      while (n++ < 9) ns *= 10;
      v.nanos = ns;
    }
  }
tail:
  while (i < s.size() && s[i] == ' ') ++i;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i++] == '-' ? -1 : 1;
    // Offset minutes are optional, as is the colon, so +05, +0530 and +05:30 are all accepted. The
    // sign covers both parts: -05:30 gives -(5 * 60 + 30) = -330.
    int hh, mm = 0;
    if (!number(2, hh)) return false;
    if (i < s.size() && s[i] == ':') ++i;
    number(2, mm);
    v.offset_minutes = sign * (hh * 60 + mm);
  }
  while (i < s.size() && s[i] == ' ') ++i;
  // Anything left after the zone makes the whole text invalid, so a valid prefix is not enough.
  if (i != s.size()) return false;
  if (v.month < 1 || v.month > 12 || v.day < 1 || v.day > 31 || v.hour > 23 ||
      v.minute > 59 || v.second > 59)
    return false;
  // The result is copied out on success alone. After a failure the caller's value is unchanged,
  // and ToDateTime depends on that to return a default value.
  out = v;
  return true;
}

// Fractions are cut towards zero: the double 2.9 gives 2, and a Decimal with digits -1999 and
// scale 2 gives -19. NULL, dates, binary and text that does not parse give 0, so callers that care
// about NULL must test for it first.
std::int64_t ToI64(const Cell& c) {
  if (auto* p = std::get_if<std::int64_t>(&c)) return *p;
  if (auto* p = std::get_if<bool>(&c)) return *p ? 1 : 0;
  if (auto* p = std::get_if<double>(&c)) return static_cast<std::int64_t>(*p);
  if (auto* p = std::get_if<Decimal>(&c)) {
    i128 v = 0;
    ParseI128(p->digits, v);
    return static_cast<std::int64_t>(v / Pow10Big(p->scale));
  }
  if (auto* p = std::get_if<std::string>(&c)) {
    i128 v = 0;
    if (ParseDecimalText(*p, 0, v)) return static_cast<std::int64_t>(v);
  }
  return 0;
}

// A Decimal goes through its text form, which leaves the rounding to strtod in one step instead of
// dividing an already rounded double. Kinds with no numeric reading give 0.
double ToF64(const Cell& c) {
  if (auto* p = std::get_if<double>(&c)) return *p;
  if (auto* p = std::get_if<std::int64_t>(&c)) return static_cast<double>(*p);
  if (auto* p = std::get_if<bool>(&c)) return *p ? 1 : 0;
  if (auto* p = std::get_if<Decimal>(&c))
    return std::strtod(CellToText(*p).c_str(), nullptr);
  if (auto* p = std::get_if<std::string>(&c))
    return std::strtod(p->c_str(), nullptr);
  return 0;
}

// Unscaled value at `scale`.
i128 ToScaled(const Cell& c, int scale) {
  if (auto* p = std::get_if<Decimal>(&c)) {
    i128 v = 0;
    ParseI128(p->digits, v);
    // The second argument is the number of decimal places to drop. It turns negative when the
    // target has more places than the value: going from scale 2 to scale 4 passes -2.
    return DivRound(v, p->scale - scale);
  }
  if (auto* p = std::get_if<std::int64_t>(&c))
    return static_cast<i128>(*p) * Pow10Big(scale);
  if (auto* p = std::get_if<bool>(&c)) return (*p ? 1 : 0) * Pow10Big(scale);
  if (auto* p = std::get_if<double>(&c)) {
    // 512 bytes are enough for the largest double: a sign, 309 integer digits, a point and the 38
    // decimals that ResolveColumn allows at most come to 349 characters.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", scale, *p);
    i128 v = 0;
    ParseDecimalText(buf, scale, v);
    return v;
  }
  if (auto* p = std::get_if<std::string>(&c)) {
    i128 v = 0;
    ParseDecimalText(*p, scale, v);
    return v;
  }
  return 0;
}

// The parser's result is ignored on purpose of the flow: text it rejects, like any cell that is
// neither date nor text, yields a default DateTimeValue and no error.
DateTimeValue ToDateTime(const Cell& c) {
  if (auto* p = std::get_if<DateTimeValue>(&c)) return *p;
  DateTimeValue v;
  if (auto* p = std::get_if<std::string>(&c)) ParseDateTimeText(*p, v);
  return v;
}

std::string ToUtf8(const Cell& c) {
  if (auto* p = std::get_if<std::string>(&c)) return *p;
  return CellToText(c);
}

// Cells that are not binary are sent as the bytes of their text, so the integer 5 becomes the
// single byte 0x35. ResolveColumn measures with this same function, which keeps column length and
// data in step.
Bytes ToBinary(const Cell& c) {
  if (auto* p = std::get_if<std::vector<std::uint8_t>>(&c)) return *p;
  std::string s = ToUtf8(c);
  return Bytes(s.begin(), s.end());
}

// The LL factors force 64-bit arithmetic, since a full day is 86400000000000 nanoseconds and does
// not fit in 32 bits.
std::int64_t NanosOfDay(const DateTimeValue& v) {
  return ((v.hour * 60LL + v.minute) * 60 + v.second) * 1000000000LL + v.nanos;
}

// The width is the smallest of these that holds one day counted in units of 10^-scale seconds.
// Scale 2 needs 8640000, below 2^24; scale 4 needs 864000000, below 2^32; scale 7 needs
// 864000000000, below 2^40.
int TimeLength(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// Writes the time part at `scale` and returns the day carry (0 or 1).
void WriteTimeAndDate(Writer& w, std::int64_t days, std::int64_t nanos,
                      int scale, bool with_time, bool with_date) {
  // A unit is 10^(9 - scale) nanoseconds, 100 at scale 7, and adding half a unit before dividing
  // rounds to the nearest one. Rounding can reach a full day: 23:59:59.5 at scale 0 becomes 86400
  // units, which is no valid time.
  std::int64_t div = Pow10(9 - scale);
  std::int64_t units = (nanos + div / 2) / div;
  std::int64_t per_day = 86400LL * Pow10(scale);
  if (units >= per_day) {
    // With a date the full day moves to midnight of the next day. A lone time has no day to carry
    // into, so it stays at the last unit, 86399 at scale 0.
    if (with_date) {
      units -= per_day;
      ++days;
    } else {
      units = per_day - 1;
    }
  }
  // The time goes ahead of the three-byte day number, the same order in which ReadParam takes them
  // back.
  if (with_time) w.Le(static_cast<std::uint64_t>(units), TimeLength(scale));
  if (with_date) w.Le(static_cast<std::uint64_t>(days), 3);
}

// Text form for clients that lack the newer date types. It shows the local time next to the offset
// and cuts the fraction, whereas the binary form in WriteValue converts to UTC and rounds.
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

// Must agree with what TemporalText produces, because the column's length is announced from it. A
// datetimeoffset at scale 7 takes 19 characters for date and time, 7 for blank and offset and 8
// for the fraction: 34, or 68 bytes in UTF-16.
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

// Writes the total length, the data as one chunk and a zero chunk length as terminator. Empty data
// must skip the chunk, since a chunk of length zero would itself read as the terminator and leave
// four stray bytes behind.
void WritePlp(Writer& w, const Bytes& data) {
  w.U64(data.size());
  if (!data.empty()) {
    w.U32(static_cast<std::uint32_t>(data.size()));
    w.Raw(data);
  }
  w.U32(0);
}

// Char data for a column: converted to the code page (or UTF-16) and padded
// when the column is fixed-length.
Bytes CharBytes(const WireType& t, const Cell& c, bool unicode) {
  std::string s = ToUtf8(c);
  Bytes b = unicode ? Utf8ToUtf16(s) : Utf8ToCodePage(s, t.code_page);
  // t.length counts bytes, so a UTF-16 blank adds two: "ab" in an nchar(5) column grows from 4 to
  // 10 bytes. The test for a positive length leaves max columns, marked -1, unpadded.
  if (t.fixed_char && t.length > 0 && static_cast<int>(b.size()) < t.length) {
    while (static_cast<int>(b.size()) < t.length) {
      b.push_back(' ');
      if (unicode) b.push_back(0);
    }
  }
  return b;
}

Bytes GuidBytes(const Cell& c) {
  // Sixteen raw bytes are taken to be in wire order already and skip the reversal below. Any other
  // cell is read as text, of which only the hex digits count, so braces and dashes do not matter.
  if (auto* p = std::get_if<std::vector<std::uint8_t>>(&c);
      p && p->size() == 16)
    return *p;
  std::string hex;
  for (char ch : ToUtf8(c))
    if (std::isxdigit(static_cast<unsigned char>(ch))) hex += ch;
  Bytes raw(16, 0);
  // The bound asks for a complete pair of digits, so stoi gets two characters each time. Missing
  // pairs stay zero and digits after the 32nd are ignored.
  for (std::size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i)
    raw[i] =
        static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  // The first three groups travel little-endian.
  std::reverse(raw.begin(), raw.begin() + 4);
  std::reverse(raw.begin() + 4, raw.begin() + 6);
  std::reverse(raw.begin() + 6, raw.begin() + 8);
  return raw;
}

std::string GuidText(const Bytes& b) {
  static const char* hex = "0123456789ABCDEF";
  // Maps text positions to wire bytes and so undoes the swap made in GuidBytes: wire bytes 04 03
  // 02 01 print as 01020304. The last eight bytes keep their order.
  int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[order[i]] >> 4];
    s += hex[b[order[i]] & 15];
  }
  return s;
}

// One sign byte plus a magnitude of 4, 8, 12 or 16 bytes. The limits follow from what fits: 9
// digits stay below 2^32, 19 below 2^64, 28 below 2^96 and 38 below 2^128.
int DecimalLength(int precision) {
  return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
}

// Measures in the encoding that will be sent, because the result is compared with max_length,
// which counts bytes. NULL takes no room.
std::size_t TextBytes(const Cell& c, bool unicode, int code_page) {
  if (std::holds_alternative<Null>(c)) return 0;
  std::string s = ToUtf8(c);
  return unicode ? Utf8ToUtf16(s).size() : Utf8ToCodePage(s, code_page).size();
}

}  // namespace

std::string CellToText(const Cell& c) {
  struct V {
    std::string operator()(const Null&) const { return ""; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    // to_chars without a precision gives the shortest text that reads back as the same double, so
    // 0.1 prints as 0.1. It also ignores the locale, unlike printf.
    std::string operator()(double v) const {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      return std::string(buf, r.ptr);
    }
    std::string operator()(const Decimal& d) const {
      i128 v = 0;
      ParseI128(d.digits, v);
      // The sign is removed before the zeros and the point go in, then put back. Digits -5 at
      // scale 2 become 5, then 005, then 0.05 and finally -0.05.
      bool neg = v < 0;
      std::string s = I128ToString(neg ? -v : v);
      if (d.scale > 0) {
        if (static_cast<int>(s.size()) <= d.scale)
          s.insert(0, d.scale + 1 - s.size(), '0');
        s.insert(s.size() - d.scale, ".");
      }
      return neg ? "-" + s : s;
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const std::vector<std::uint8_t>& b) const {
      static const char* hex = "0123456789ABCDEF";
      std::string s = "0x";
      for (auto x : b) {
        s += hex[x >> 4];
        s += hex[x & 15];
      }
      return s;
    }
    std::string operator()(const DateTimeValue& v) const {
      // The fraction appears, with seven digits, just when it is not zero, and an offset of zero
      // is left out. A midnight value without offset thus reads like 2024-01-02 00:00:00.
      std::string s = DateText(v) + " " + TimeText(v, v.nanos ? 7 : 0);
      if (v.offset_minutes) s += " " + OffsetText(v.offset_minutes);
      return s;
    }
    std::string operator()(bool b) const { return b ? "1" : "0"; }
  };
  return std::visit(V{}, c);
}

// ------------------------------------------------------------ column types

WireType ResolveColumn(const SqlType& declared,
                       const std::vector<const Cell*>& values,
                       std::uint32_t version) {
  // Works on a copy, since the name is lowered and, for an expression, name and sizes are filled
  // in from the values before the common mapping below runs.
  SqlType type = declared;
  type.name = common::AsciiLower(type.name);
  WireType t;
  if (type.name.empty()) {
    // An expression: the type follows the values.
    const Cell* first = nullptr;
    bool wide = false;
    for (const Cell* c : values) {
      // The first value that is not NULL picks the type for the whole column; later values of
      // another kind are converted by WriteValue. The scan still visits all rows, as one integer
      // outside 32 bits, such as 3000000000, widens the column to bigint.
      if (!first && !std::holds_alternative<Null>(*c)) first = c;
      if (auto* i = std::get_if<std::int64_t>(c);
          i && (*i > INT32_MAX || *i < INT32_MIN))
        wide = true;
    }
    // The largest scale among the decimals is used so that no value loses places: 1.5 and 2.25
    // together give scale 2, and 1.5 is sent as 150.
    int max_scale = 0;
    for (const Cell* c : values)
      if (auto* d = std::get_if<Decimal>(c))
        max_scale = std::max(max_scale, d->scale);
    if (!first) {
      // Without any value to go by, for no rows or only NULLs, the column still needs a type, and
      // int is used.
      type.name = "int";
    } else if (std::holds_alternative<std::int64_t>(*first)) {
      type.name = wide ? "bigint" : "int";
    } else if (std::holds_alternative<double>(*first)) {
      type.name = "float";
    } else if (std::holds_alternative<Decimal>(*first)) {
      type.name = "decimal";
      type.precision = 38;
      type.scale = max_scale;
    } else if (std::holds_alternative<bool>(*first)) {
      type.name = "bit";
    } else if (std::holds_alternative<DateTimeValue>(*first)) {
      type.name = "datetime2";
      type.scale = 7;
    } else if (std::holds_alternative<std::vector<std::uint8_t>>(*first)) {
      type.name = "varbinary";
      type.max_length = 8000;
    } else {
      type.name = "nvarchar";
      type.max_length = 8000;
    }
  }
  const std::string& n = type.name;
  // Integers of all widths share one nullable wire type and differ in length alone. That lets
  // WriteValue send NULL as length zero.
  auto intn = [&](int len) {
    t.kind = WireType::kInt;
    t.tds = 0x26;
    t.length = len;
  };
  if (n == "int")
    intn(4);
  else if (n == "bigint")
    intn(8);
  else if (n == "smallint")
    intn(2);
  else if (n == "tinyint")
    intn(1);
  else if (n == "bit") {
    t.kind = WireType::kBit;
    t.tds = 0x68;
    t.length = 1;
  } else if (n == "float" || n == "real") {
    t.kind = WireType::kFloat;
    t.tds = 0x6D;
    // A float declared with precision 1 to 24 is stored in four bytes. Precision 0 means that none
    // was given and leads to eight.
    t.length =
        (n == "real" || (type.precision > 0 && type.precision <= 24)) ? 4 : 8;
  } else if (n == "money" || n == "smallmoney") {
    t.kind = WireType::kMoney;
    t.tds = 0x6E;
    t.length = n == "money" ? 8 : 4;
    t.scale = 4;
  } else if (n == "datetime" || n == "smalldatetime") {
    t.kind = WireType::kDateTime;
    t.tds = 0x6F;
    t.length = n == "datetime" ? 8 : 4;
  } else if (n == "decimal" || n == "numeric") {
    t.kind = WireType::kDecimal;
    t.tds = n == "decimal" ? 0x6A : 0x6C;
    // The order matters: the scale is clamped to the final precision, and the length follows from
    // it. A decimal with no precision gets 18, hence 9 bytes; one of 50 is cut to 38, hence 17
    // bytes.
    t.precision = type.precision > 0 ? std::min(type.precision, 38) : 18;
    t.scale = std::clamp(type.scale, 0, t.precision);
    t.length = DecimalLength(t.precision);
  } else if (n == "date" || n == "time" || n == "datetime2" ||
             n == "datetimeoffset") {
    t.kind = n == "date"        ? WireType::kDate
             : n == "time"      ? WireType::kTime
             : n == "datetime2" ? WireType::kDateTime2
                                : WireType::kDateTimeOffset;
    t.tds = n == "date"        ? 0x28
            : n == "time"      ? 0x29
            : n == "datetime2" ? 0x2A
                               : 0x2B;
    t.scale = t.kind == WireType::kDate ? 0 : std::clamp(type.scale, 0, 7);
    if (!AtLeast73(version)) {
      // Before TDS 7.3 the column is announced as nvarchar while t.kind keeps the temporal type.
      // WriteValue needs both: the kind to format the value and this flag to choose the text
      // layout.
      t.temporal_as_text = true;
      t.tds = 0xE7;
      t.length = TemporalTextChars(t) * 2;
      t.collation = DefaultCollation();
    }
  } else if (n == "uniqueidentifier") {
    t.kind = WireType::kGuid;
    t.tds = 0x24;
    t.length = 16;
  } else if (n == "binary" || n == "varbinary" || n == "image" ||
             n == "timestamp" || n == "rowversion") {
    t.kind = WireType::kBinary;
    t.fixed_char = n == "binary";
    int max = type.max_length;
    if (n == "timestamp" || n == "rowversion") max = 8;
    std::size_t longest = 0;
    // The column description has to hold for every row, so the longest value is found before a
    // length is settled.
    for (const Cell* c : values)
      if (!std::holds_alternative<Null>(*c))
        longest = std::max(longest, ToBinary(*c).size());
    if (n == "image") {
      t.kind = WireType::kImage;
      t.tds = 0x22;
      t.length = 0x7FFFFFFF;
    } else {
      // Zero means that no size was declared, and a negative one means max. A varbinary(10)
      // holding 50 bytes is widened to 8000, and one holding 9000 bytes becomes max.
      if (max == 0) max = 8000;
      if (max > 0 && static_cast<int>(longest) > max)
        max = longest <= 8000 ? 8000 : -1;
      // Clients before TDS 7.2 do not know the max types, so long binary data goes to them as
      // image.
      if (max < 0 && !AtLeast72(version)) {
        t.kind = WireType::kImage;
        t.tds = 0x22;
        t.length = 0x7FFFFFFF;
      } else {
        t.tds = t.fixed_char ? 0xAD : 0xA5;
        t.length = max;
      }
    }
  } else {
    // Character types; anything unknown travels as nvarchar.
    bool unicode = n == "nchar" || n == "nvarchar" || n == "ntext" ||
                   n == "sysname" ||
                   !(n == "char" || n == "varchar" || n == "text");
    bool fixed = n == "char" || n == "nchar";
    bool legacy_text = n == "text" || n == "ntext";
    t.code_page = unicode ? 1252 : (type.code_page ? type.code_page : 1252);
    // The column's own collation travels for every character type.
    t.collation = type.collation.empty() && (unicode || t.code_page == 1252)
                      ? DefaultCollation()
                      : CollationBytes(type.collation, t.code_page);
    // Takes the code page back from the collation that will be announced, so that the client
    // decodes the bytes with the same page they were encoded in. It must run before the lengths
    // are measured below.
    if (!unicode) t.code_page = CodePageOf(t.collation.data());
    int max = type.max_length;
    if (n == "sysname") max = 256;
    if (max == 0 && !legacy_text) max = unicode ? 8000 : 8000;
    std::size_t longest = 0;
    for (const Cell* c : values)
      longest = std::max(longest, TextBytes(*c, unicode, t.code_page));
    // A column whose data outgrows its declaration also stops being fixed-length, or short values
    // would be padded to the new size. A char(3) that holds "abcdef" is sent as varchar with 8000
    // bytes.
    if (!legacy_text && max > 0 && static_cast<int>(longest) > max) {
      fixed = false;
      max = longest <= 8000 ? 8000 : -1;
    }
    if (legacy_text || (max < 0 && !AtLeast72(version))) {
      t.kind = unicode ? WireType::kNText : WireType::kText;
      t.tds = unicode ? 0x63 : 0x23;
      // The ntext limit is one lower because UTF-16 data needs an even number of bytes.
      t.length = unicode ? 0x7FFFFFFE : 0x7FFFFFFF;
    } else {
      t.kind = unicode ? WireType::kNChar : WireType::kChar;
      t.tds = unicode ? (fixed ? 0xEF : 0xE7) : (fixed ? 0xAF : 0xA7);
      t.fixed_char = fixed;
      t.length = max;
    }
  }
  return t;
}

void WriteTypeInfo(Writer& w, const WireType& t, std::uint32_t version) {
  w.U8(t.tds);
  // Switches on the wire byte and not on the kind, so a temporal column sent as text takes the
  // nvarchar branch with its length and collation.
  switch (t.tds) {
    case 0x26:
    case 0x68:
    case 0x6D:
    case 0x6E:
    case 0x6F:
    case 0x24:
      w.U8(static_cast<std::uint8_t>(t.length));
      return;
    case 0x6A:
    case 0x6C:
      w.U8(static_cast<std::uint8_t>(t.length));
      w.U8(static_cast<std::uint8_t>(t.precision));
      w.U8(static_cast<std::uint8_t>(t.scale));
      return;
    case 0x28:
      return;
    case 0x29:
    case 0x2A:
    case 0x2B:
      w.U8(static_cast<std::uint8_t>(t.scale));
      return;
    case 0xA5:
    case 0xAD:
      // A length of -1 is sent as 0xFFFF, the mark for max. WriteValue tests the same negative
      // length to choose the chunked layout, and the two must agree or the client loses its place
      // in the stream.
      w.U16(t.length < 0 ? 0xFFFF : static_cast<std::uint16_t>(t.length));
      return;
    case 0xA7:
    case 0xAF:
    case 0xE7:
    case 0xEF:
      w.U16(t.length < 0 ? 0xFFFF : static_cast<std::uint16_t>(t.length));
      w.Raw(t.collation);
      return;
    case 0x22:
    case 0x23:
    case 0x63:
      w.U32(static_cast<std::uint32_t>(t.length));
      if (t.tds != 0x22) w.Raw(t.collation);
      // Table name: none known for query results.
      if (AtLeast72(version))
        w.U8(0);
      else
        w.U16(0);
      return;
    default:
      throw ProtocolError("unsupported column type");
  }
}

void WriteValue(Writer& w, const WireType& t, const Cell& c) {
  // NULL has no form of its own that fits all types: it is length 0 where the length takes one
  // byte, 0xFFFF where it takes two, and all ones for chunked data. Each branch must follow the
  // layout that WriteTypeInfo announced for the same column.
  const bool null = std::holds_alternative<Null>(c);
  switch (t.kind) {
    case WireType::kInt: {
      if (null) return w.U8(0);
      w.U8(static_cast<std::uint8_t>(t.length));
      w.Le(static_cast<std::uint64_t>(ToI64(c)), t.length);
      return;
    }
    case WireType::kBit:
      if (null) return w.U8(0);
      w.U8(1);
      // ToI64 cuts a double to an integer, so 0.5 would count as 0; the second test keeps such a
      // value true.
      w.U8(ToI64(c) != 0 || (std::holds_alternative<double>(c) && ToF64(c) != 0)
               ? 1
               : 0);
      return;
    case WireType::kFloat: {
      if (null) return w.U8(0);
      w.U8(static_cast<std::uint8_t>(t.length));
      if (t.length == 4) {
        float f = static_cast<float>(ToF64(c));
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        w.U32(bits);
      } else {
        double d = ToF64(c);
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        w.U64(bits);
      }
      return;
    }
    case WireType::kMoney: {
      if (null) return w.U8(0);
      auto v = static_cast<std::int64_t>(ToScaled(c, 4));
      w.U8(static_cast<std::uint8_t>(t.length));
      if (t.length == 4) {
        w.I32(static_cast<std::int32_t>(v));
      } else {
        auto u = static_cast<std::uint64_t>(v);
        // Eight-byte money travels as two 32-bit halves with the high one first, although each
        // half is little-endian. The amount counts ten-thousandths, so 12.34 is sent as 123400.
        w.U32(static_cast<std::uint32_t>(u >> 32));
        w.U32(static_cast<std::uint32_t>(u));
      }
      return;
    }
    case WireType::kDateTime: {
      if (null) return w.U8(0);
      DateTimeValue v = ToDateTime(c);
      std::int64_t days =
          DaysFromCivil(v.year, v.month, v.day) - DaysFromCivil(1900, 1, 1);
      std::int64_t ns = NanosOfDay(v);
      w.U8(static_cast<std::uint8_t>(t.length));
      if (t.length == 8) {
        // Time is counted in ticks of 1/300 second: one second gives 1000000000 * 3 / 10000000 =
        // 300. Adding 5000000 rounds to the nearest tick, which turns 23:59:59.999 into 25920000,
        // a full day, so it carries over to tick 0 of the next day.
        std::int64_t ticks = (ns * 3 + 5000000) / 10000000;
        if (ticks >= 86400LL * 300) {
          ticks -= 86400LL * 300;
          ++days;
        }
        w.I32(static_cast<std::int32_t>(days));
        w.U32(static_cast<std::uint32_t>(ticks));
      } else {
        std::int64_t minutes =
            (ns + 30LL * 1000000000LL - 1000000LL) / 60000000000LL;
        // 1440 minutes is a full day and must become minute 0 of the next one: 23:59:45 ends up as
        // 00:00 on the following date.
        if (minutes >= 1440) {
          minutes -= 1440;
          ++days;
        }
        w.U16(static_cast<std::uint16_t>(days));
        w.U16(static_cast<std::uint16_t>(minutes));
      }
      return;
    }
    case WireType::kDecimal: {
      if (null) return w.U8(0);
      i128 v = ToScaled(c, t.scale);
      u128 mag = v < 0 ? static_cast<u128>(-v) : static_cast<u128>(v);
      int n = t.length - 1;
      w.U8(static_cast<std::uint8_t>(t.length));
      w.U8(v < 0 ? 0 : 1);
      // The magnitude follows the sign byte, lowest byte first. At precision 9 and scale 2, -1.5
      // is sent as length 5, sign 0 and the bytes 96 00 00 00, which is 150.
      for (int i = 0; i < n; ++i)
        w.U8(static_cast<std::uint8_t>(mag >> (8 * i)));
      return;
    }
    case WireType::kDate:
    case WireType::kTime:
    case WireType::kDateTime2:
    case WireType::kDateTimeOffset: {
      if (t.temporal_as_text) {
        if (null) return w.U16(0xFFFF);
        Bytes b = Utf8ToUtf16(TemporalText(t, ToDateTime(c)));
        w.U16(static_cast<std::uint16_t>(b.size()));
        w.Raw(b);
        return;
      }
      if (null) return w.U8(0);
      DateTimeValue v = ToDateTime(c);
      // The newer types count days from 0001-01-01, unlike datetime above, which counts from
      // 1900-01-01.
      std::int64_t days =
          DaysFromCivil(v.year, v.month, v.day) - DaysFromCivil(1, 1, 1);
      std::int64_t ns = NanosOfDay(v);
      int tl = TimeLength(t.scale);
      if (t.kind == WireType::kDate) {
        w.U8(3);
        w.Le(static_cast<std::uint64_t>(days), 3);
      } else if (t.kind == WireType::kTime) {
        w.U8(static_cast<std::uint8_t>(tl));
        WriteTimeAndDate(w, 0, ns, t.scale, true, false);
      } else if (t.kind == WireType::kDateTime2) {
        w.U8(static_cast<std::uint8_t>(tl + 3));
        WriteTimeAndDate(w, days, ns, t.scale, true, true);
      } else {
        // The wire carries UTC next to the offset, so the offset is subtracted, and the day moves
        // when the result leaves the range. 00:30 at +01:00 becomes -30 minutes, which is 23:30 on
        // the day before.
        ns -= static_cast<std::int64_t>(v.offset_minutes) * 60000000000LL;
        while (ns < 0) {
          ns += kNanosPerDay;
          --days;
        }
        while (ns >= kNanosPerDay) {
          ns -= kNanosPerDay;
          ++days;
        }
        w.U8(static_cast<std::uint8_t>(tl + 5));
        WriteTimeAndDate(w, days, ns, t.scale, true, true);
        w.U16(static_cast<std::uint16_t>(
            static_cast<std::int16_t>(v.offset_minutes)));
      }
      return;
    }
    case WireType::kGuid:
      if (null) return w.U8(0);
      w.U8(16);
      w.Raw(GuidBytes(c));
      return;
    case WireType::kChar:
    case WireType::kNChar:
    case WireType::kBinary: {
      Bytes b;
      if (!null)
        b = t.kind == WireType::kBinary
                ? ToBinary(c)
                : CharBytes(t, c, t.kind == WireType::kNChar);
      // Fixed binary is filled up with zero bytes here; CharBytes has already padded character
      // data with blanks. NULL is left out, as it is sent without data.
      if (t.kind == WireType::kBinary && t.fixed_char && !null)
        while (static_cast<int>(b.size()) < t.length) b.push_back(0);
      if (t.length < 0) {
        if (null) return w.U64(~0ULL);
        return WritePlp(w, b);
      }
      // The special length keeps NULL apart from an empty value, which is sent with length zero.
      if (null) return w.U16(0xFFFF);
      w.U16(static_cast<std::uint16_t>(b.size()));
      w.Raw(b);
      return;
    }
    case WireType::kText:
    case WireType::kNText:
    case WireType::kImage: {
      if (null) return w.U8(0);
      Bytes b = t.kind == WireType::kImage
                    ? ToBinary(c)
                    : CharBytes(t, c, t.kind == WireType::kNText);
      // The length of the text pointer tells NULL from data: zero ends the value at once, while 16
      // promises a pointer, a timestamp and a data length. Pointer and timestamp are zeros, but
      // their 24 bytes must be there for the length to be found.
      w.U8(16);
      for (int i = 0; i < 16; ++i) w.U8(0);  // text pointer
      for (int i = 0; i < 8; ++i) w.U8(0);   // timestamp
      w.U32(static_cast<std::uint32_t>(b.size()));
      w.Raw(b);
      return;
    }
  }
}

// ------------------------------------------------------------- parameters

std::string DeclarationOf(const SqlType& t) {
  const std::string& n = t.name;
  if (n == "decimal" || n == "numeric")
    return n + "(" + std::to_string(t.precision) + "," +
           std::to_string(t.scale) + ")";
  if (n == "time" || n == "datetime2" || n == "datetimeoffset")
    return n + "(" + std::to_string(t.scale) + ")";
  if (n == "varchar" || n == "char" || n == "varbinary" || n == "binary")
    return n + "(" +
           (t.max_length < 0 ? std::string("max")
                             : std::to_string(t.max_length)) +
           ")";
  // max_length counts bytes and the declaration counts characters, so 100 gives nvarchar(50). The
  // negative mark for max is tested first, because -1 / 2 would print as 0.
  if (n == "nvarchar" || n == "nchar")
    return n + "(" +
           (t.max_length < 0 ? std::string("max")
                             : std::to_string(t.max_length / 2)) +
           ")";
  return n;
}

namespace {

Bytes ReadPlp(Reader& r, bool& null) {
  std::uint64_t total = r.U64();
  // Of the total only the NULL mark is used. The data ends at a chunk of length zero, so a sender
  // that gives no exact total is read just as well.
  null = total == ~0ULL;
  Bytes out;
  if (null) return out;
  // Bounds the number of chunks, so that a stream which never sends its terminator ends in an
  // error.
  for (int guard = 0; guard < (1 << 24); ++guard) {
    std::uint32_t n = r.U32();
    if (n == 0) return out;
    Bytes chunk = r.Take(n);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  throw ProtocolError("too many PLP chunks");
}

Cell DecodeDecimal(Reader& r, int scale) {
  int len = r.U8();
  if (len == 0) return Null{};
  int sign = r.U8();
  u128 mag = 0;
  for (int i = 0; i < len - 1; ++i) {
    std::uint8_t b = r.U8();
    // Bytes past the sixteenth are still read, to leave the reader at the end of the value, but
    // not stored: shifting a 128-bit number by 128 or more is undefined.
    if (i < 16) mag |= static_cast<u128>(b) << (8 * i);
  }
  i128 v = static_cast<i128>(mag);
  if (sign == 0) v = -v;
  return Decimal{I128ToString(v), scale};
}

// Day 0 is 0001-01-01. The nanoseconds should lie within one day, as the hour is not wrapped; that
// is why the datetimeoffset branch of ReadParam normalises them before calling.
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

}  // namespace

Param ReadParam(Reader& r, std::uint32_t version) {
  (void)version;
  // Reads the name, the status, the type byte, the type's details and the value, in that order.
  // Each branch below has to use up exactly its own bytes, because the next read starts where this
  // one stops.
  Param p;
  p.name = r.BVarchar();
  std::uint8_t status = r.U8();
  p.output = (status & 0x01) != 0;
  std::uint8_t tds = r.U8();
  p.tds_type = tds;
  SqlType& t = p.type;
  auto fixed_int = [&](int len, const char* name) {
    t.name = name;
    std::uint64_t raw = r.Le(len);
    // The narrowing casts restore the sign: two bytes FF FF become -1. One byte is left unsigned
    // since tinyint runs from 0 to 255, so FF stays 255.
    std::int64_t v = len == 1   ? static_cast<std::int64_t>(raw)
                     : len == 2 ? static_cast<std::int16_t>(raw)
                     : len == 4 ? static_cast<std::int32_t>(raw)
                                : static_cast<std::int64_t>(raw);
    p.value = v;
  };
  auto float_value = [&](int len) {
    if (len == 4) {
      std::uint32_t bits = r.U32();
      float f;
      std::memcpy(&f, &bits, 4);
      p.value = static_cast<double>(f);
    } else {
      std::uint64_t bits = r.U64();
      double d;
      std::memcpy(&d, &bits, 8);
      p.value = d;
    }
  };
  auto money_value = [&](int len) {
    std::int64_t v;
    if (len == 4) {
      v = static_cast<std::int32_t>(r.U32());
    } else {
      std::uint64_t hi = r.U32();
      std::uint64_t lo = r.U32();
      v = static_cast<std::int64_t>((hi << 32) | lo);
    }
    // The amount stays an exact decimal: 123400 at scale 4 stands for 12.3400, with no trip
    // through a double.
    p.value = Decimal{std::to_string(v), 4};
  };
  auto datetime_value = [&](int len) {
    DateTimeValue v;
    std::int64_t days;
    std::int64_t ns;
    if (len == 4) {
      days = r.U16();
      ns = static_cast<std::int64_t>(r.U16()) * 60000000000LL;
    } else {
      days = static_cast<std::int32_t>(r.U32());
      std::int64_t ticks = r.U32();
      // Turns ticks of 1/300 second into milliseconds, rounded to the nearest: 1 tick gives 3, 2
      // give 7 and 299 give 997. Whole seconds are split off first.
      std::int64_t ms = ticks / 300 * 1000 + ((ticks % 300) * 10 + 1) / 3;
      ns = ms * 1000000LL;
    }
    v = FromDaysAndNanos(
        days + DaysFromCivil(1900, 1, 1) - DaysFromCivil(1, 1, 1), ns);
    p.value = v;
  };
  switch (tds) {
    case 0x1F:
      t.name = "int";
      p.value = Null{};
      break;  // NULLTYPE
    case 0x30:
      fixed_int(1, "tinyint");
      break;
    case 0x34:
      fixed_int(2, "smallint");
      break;
    case 0x38:
      fixed_int(4, "int");
      break;
    case 0x7F:
      fixed_int(8, "bigint");
      break;
    case 0x32:
      t.name = "bit";
      p.value = r.U8() != 0;
      break;
    case 0x3B:
      t.name = "real";
      float_value(4);
      break;
    case 0x3E:
      t.name = "float";
      float_value(8);
      break;
    case 0x3C:
      t.name = "money";
      money_value(8);
      break;
    case 0x7A:
      t.name = "smallmoney";
      money_value(4);
      break;
    case 0x3D:
      t.name = "datetime";
      datetime_value(8);
      break;
    case 0x3A:
      t.name = "smalldatetime";
      datetime_value(4);
      break;
    case 0x26:
    case 0x68:
    case 0x6D:
    case 0x6E:
    case 0x6F:
    case 0x24: {
      int max = r.U8();
      // The maximum length names the type and the length after it belongs to this value. An int
      // parameter that is NULL therefore still has its type, with 4 as maximum and 0 as length.
      if (tds == 0x26)
        t.name = max == 1   ? "tinyint"
                 : max == 2 ? "smallint"
                 : max == 8 ? "bigint"
                            : "int";
      if (tds == 0x68) t.name = "bit";
      if (tds == 0x6D) t.name = max == 4 ? "real" : "float";
      if (tds == 0x6E) t.name = max == 4 ? "smallmoney" : "money";
      if (tds == 0x6F) t.name = max == 4 ? "smalldatetime" : "datetime";
      if (tds == 0x24) t.name = "uniqueidentifier";
      if (tds == 0x6E) t.scale = 4;
      int len = r.U8();
      if (len == 0) {
        p.value = Null{};
        break;
      }
      if (tds == 0x26)
        fixed_int(len, t.name.c_str());
      else if (tds == 0x68)
        p.value = r.U8() != 0;
      else if (tds == 0x6D)
        float_value(len);
      else if (tds == 0x6E)
        money_value(len);
      else if (tds == 0x6F)
        datetime_value(len);
      else
        p.value = GuidText(r.Take(static_cast<std::size_t>(len)));
      break;
    }
    case 0x6A:
    case 0x6C:
    case 0x37:
    case 0x3F: {
      r.U8();  // maximum length; the value carries its own
      t.name = (tds == 0x6A || tds == 0x37) ? "decimal" : "numeric";
      t.precision = r.U8();
      t.scale = r.U8();
      p.value = DecodeDecimal(r, t.scale);
      break;
    }
    case 0x28: {
      t.name = "date";
      int len = r.U8();
      if (len == 0) {
        p.value = Null{};
        break;
      }
      p.value = FromDaysAndNanos(static_cast<std::int64_t>(r.Le(3)), 0);
      break;
    }
    case 0x29:
    case 0x2A:
    case 0x2B: {
      t.name = tds == 0x29   ? "time"
               : tds == 0x2A ? "datetime2"
                             : "datetimeoffset";
      t.scale = r.U8();
      // Must come before TimeLength and Pow10 use the scale, as units finer than 100 nanoseconds
      // do not exist in these types.
      if (t.scale > 7) throw ProtocolError("bad time scale");
      int len = r.U8();
      if (len == 0) {
        p.value = Null{};
        break;
      }
      int tl = TimeLength(t.scale);
      std::int64_t units = static_cast<std::int64_t>(r.Le(tl));
      // Units of 10^-scale seconds become nanoseconds: 1500 at scale 3 is 1500 * 1000000, or 1.5
      // seconds.
      std::int64_t ns = units * Pow10(9 - t.scale);
      std::int64_t days = tds == 0x29 ? 0 : static_cast<std::int64_t>(r.Le(3));
      if (tds == 0x2B) {
        int offset = static_cast<std::int16_t>(r.U16());
        // Mirrors WriteValue: the wire holds UTC, and adding the offset gives the local time that
        // DateTimeValue keeps. 23:30 with an offset of 60 becomes 00:30 on the next day.
        ns += static_cast<std::int64_t>(offset) * 60000000000LL;
        while (ns < 0) {
          ns += kNanosPerDay;
          --days;
        }
        while (ns >= kNanosPerDay) {
          ns -= kNanosPerDay;
          ++days;
        }
        DateTimeValue v = FromDaysAndNanos(days, ns);
        v.offset_minutes = offset;
        p.value = v;
      } else {
        DateTimeValue v = FromDaysAndNanos(days, ns);
        if (tds == 0x29) v.year = 1900;
        p.value = v;
      }
      break;
    }
    case 0xA7:
    case 0xAF:
    case 0xE7:
    case 0xEF:
    case 0xA5:
    case 0xAD: {
      int max = r.U16();
      bool unicode = tds == 0xE7 || tds == 0xEF;
      bool binary = tds == 0xA5 || tds == 0xAD;
      int code_page = 1252;
      if (!binary) {
        Bytes coll = r.Take(5);
        code_page = CodePageOf(coll.data());
        t.code_page = code_page;
      }
      t.name = tds == 0xA7   ? "varchar"
               : tds == 0xAF ? "char"
               : tds == 0xE7 ? "nvarchar"
               : tds == 0xEF ? "nchar"
               : tds == 0xA5 ? "varbinary"
                             : "binary";
      t.max_length = max == 0xFFFF ? -1 : max;
      Bytes data;
      bool null = false;
      // The declared maximum, not the value, selects the layout: 0xFFFF means chunked data, and
      // any other size means a two-byte length in which 0xFFFF stands for NULL.
      if (max == 0xFFFF) {
        data = ReadPlp(r, null);
      } else {
        int len = r.U16();
        null = len == 0xFFFF;
        if (!null) data = r.Take(static_cast<std::size_t>(len));
      }
      if (null)
        p.value = Null{};
      else if (binary)
        p.value = data;
      else if (unicode)
        p.value = Utf16ToUtf8(data.data(), data.size());
      else
        p.value = CodePageToUtf8(data.data(), data.size(), code_page);
      break;
    }
    case 0x27:
    case 0x2F:
    case 0x25:
    case 0x2D: {
      // These older types use one byte for both lengths, with 0xFF for NULL. Length zero is an
      // empty value here, unlike in the nullable number types above.
      int max = r.U8();
      bool binary = tds == 0x25 || tds == 0x2D;
      int code_page = 1252;
      if (!binary) {
        Bytes coll = r.Take(5);
        code_page = CodePageOf(coll.data());
        t.code_page = code_page;
      }
      t.name = tds == 0x27   ? "varchar"
               : tds == 0x2F ? "char"
               : tds == 0x25 ? "varbinary"
                             : "binary";
      t.max_length = max;
      int len = r.U8();
      if (len == 0xFF) {
        p.value = Null{};
        break;
      }
      Bytes data = r.Take(static_cast<std::size_t>(len));
      if (binary)
        p.value = data;
      else
        p.value = CodePageToUtf8(data.data(), data.size(), code_page);
      break;
    }
    case 0x23:
    case 0x63:
    case 0x22: {
      r.U32();  // maximum length
      int code_page = 1252;
      // Image data has no character set and sends no collation. Reading five bytes for it would
      // eat into the data length.
      if (tds != 0x22) {
        Bytes coll = r.Take(5);
        code_page = CodePageOf(coll.data());
        t.code_page = code_page;
      }
      t.name = tds == 0x23 ? "text" : tds == 0x63 ? "ntext" : "image";
      t.max_length = -1;
      std::uint32_t len = r.U32();
      if (len == 0xFFFFFFFF) {
        p.value = Null{};
        break;
      }
      Bytes data = r.Take(len);
      if (tds == 0x22)
        p.value = data;
      else if (tds == 0x63)
        p.value = Utf16ToUtf8(data.data(), data.size());
      else
        p.value = CodePageToUtf8(data.data(), data.size(), code_page);
      break;
    }
    default:
      throw ProtocolError("unsupported parameter type 0x" + [&] {
        char b[8];
        std::snprintf(b, sizeof b, "%02X", tds);
        return std::string(b);
      }());
  }
  if (t.name == "nvarchar" || t.name == "nchar") {
    // Declared sizes count characters; max_length stays in bytes.
  }
  // Has to come last, since name, precision, scale and length are set in the branches above.
  p.declared = DeclarationOf(t);
  return p;
}

}  // namespace standin::tds
