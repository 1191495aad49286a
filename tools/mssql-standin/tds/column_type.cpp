// Column types on the wire: choosing the TYPE_INFO of a result column from
// its declared type (or its values), writing it, and the declaration text
// of a decoded parameter type.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "common/ascii.h"
#include "tds/cell_convert.h"
#include "tds/temporal.h"
#include "tds/types.h"

namespace standin::tds {
namespace {

int DecimalLength(int precision) {
  return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
}

std::size_t TextBytes(const Cell& c, bool unicode, int code_page) {
  if (std::holds_alternative<Null>(c)) return 0;
  std::string s = ToUtf8(c);
  return unicode ? Utf8ToUtf16(s).size() : Utf8ToCodePage(s, code_page).size();
}

// The type of an expression column: the kind of its first non-null value
// (int unless a value needs bigint; decimal at the largest scale seen).
void TypeOfValues(const std::vector<const Cell*>& values, SqlType& type) {
  const Cell* first = nullptr;
  bool wide = false;
  for (const Cell* c : values) {
    if (!first && !std::holds_alternative<Null>(*c)) first = c;
    if (auto* i = std::get_if<std::int64_t>(c);
        i && (*i > INT32_MAX || *i < INT32_MIN))
      wide = true;
  }
  int max_scale = 0;
  for (const Cell* c : values)
    if (auto* d = std::get_if<Decimal>(c))
      max_scale = std::max(max_scale, d->scale);
  if (!first) {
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

// The fixed-size types (integers, bit, float, money, datetime, decimal,
// GUID); false when `type` is none of them.
bool ResolveFixed(const SqlType& type, WireType& t) {
  const std::string& n = type.name;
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
    t.precision = type.precision > 0 ? std::min(type.precision, 38) : 18;
    t.scale = std::clamp(type.scale, 0, t.precision);
    t.length = DecimalLength(t.precision);
  } else if (n == "uniqueidentifier") {
    t.kind = WireType::kGuid;
    t.tds = 0x24;
    t.length = 16;
  } else {
    return false;
  }
  return true;
}

// date, time, datetime2, datetimeoffset: sent as NVARCHAR text before 7.3.
void ResolveTemporal(const SqlType& type, std::uint32_t version, WireType& t) {
  const std::string& n = type.name;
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
    t.temporal_as_text = true;
    t.tds = 0xE7;
    t.length = TemporalTextChars(t) * 2;
    t.collation = DefaultCollation();
  }
}

// binary, varbinary, image and the row version types; a value longer than
// the declared size widens the column to 8000 bytes or MAX.
void ResolveBinary(const SqlType& type, const std::vector<const Cell*>& values,
                   std::uint32_t version, WireType& t,
                   std::size_t& fits_up_to) {
  const std::string& n = type.name;
  t.kind = WireType::kBinary;
  t.fixed_char = n == "binary";
  int max = type.max_length;
  if (n == "timestamp" || n == "rowversion") max = 8;
  std::size_t longest = 0;
  for (const Cell* c : values)
    if (!std::holds_alternative<Null>(*c))
      longest = std::max(longest, ToBinary(*c).size());
  if (n == "image") {
    t.kind = WireType::kImage;
    t.tds = 0x22;
    t.length = 0x7FFFFFFF;
    return;
  }
  if (max == 0) max = 8000;
  if (max > 0) fits_up_to = static_cast<std::size_t>(max);
  if (max > 0 && static_cast<int>(longest) > max)
    max = longest <= 8000 ? 8000 : -1;
  if (max < 0 && !AtLeast72(version)) {
    t.kind = WireType::kImage;
    t.tds = 0x22;
    t.length = 0x7FFFFFFF;
  } else {
    t.tds = t.fixed_char ? 0xAD : 0xA5;
    t.length = max;
  }
}

// Character types; anything unknown travels as nvarchar. A value longer
// than the declared size widens the column to 8000 bytes or MAX.
void ResolveCharacter(const SqlType& type,
                      const std::vector<const Cell*>& values,
                      std::uint32_t version, WireType& t,
                      std::size_t& fits_up_to) {
  const std::string& n = type.name;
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
  if (!unicode) t.code_page = CodePageOf(t.collation.data());
  int max = type.max_length;
  if (n == "sysname") max = 256;
  if (max == 0 && !legacy_text) max = 8000;
  if (!legacy_text && max > 0) fits_up_to = static_cast<std::size_t>(max);
  std::size_t longest = 0;
  for (const Cell* c : values)
    longest = std::max(longest, TextBytes(*c, unicode, t.code_page));
  if (!legacy_text && max > 0 && static_cast<int>(longest) > max) {
    fixed = false;
    max = longest <= 8000 ? 8000 : -1;
  }
  if (legacy_text || (max < 0 && !AtLeast72(version))) {
    t.kind = unicode ? WireType::kNText : WireType::kText;
    t.tds = unicode ? 0x63 : 0x23;
    t.length = unicode ? 0x7FFFFFFE : 0x7FFFFFFF;
  } else {
    t.kind = unicode ? WireType::kNChar : WireType::kChar;
    t.tds = unicode ? (fixed ? 0xEF : 0xE7) : (fixed ? 0xAF : 0xA7);
    t.fixed_char = fixed;
    t.length = max;
  }
}

}  // namespace

WireType ResolveColumn(const SqlType& declared,
                       const std::vector<const Cell*>& values,
                       std::uint32_t version, std::size_t* fits_up_to) {
  SqlType type = declared;
  type.name = common::AsciiLower(type.name);
  if (type.name.empty()) TypeOfValues(values, type);
  const std::string& n = type.name;
  std::size_t fits = SIZE_MAX;
  WireType t;
  if (ResolveFixed(type, t)) {
  } else if (n == "date" || n == "time" || n == "datetime2" ||
             n == "datetimeoffset") {
    ResolveTemporal(type, version, t);
  } else if (n == "binary" || n == "varbinary" || n == "image" ||
             n == "timestamp" || n == "rowversion") {
    ResolveBinary(type, values, version, t, fits);
  } else {
    ResolveCharacter(type, values, version, t, fits);
  }
  if (fits_up_to) *fits_up_to = fits;
  return t;
}

bool ValueFits(const WireType& t, const Cell& value, std::size_t up_to) {
  if (std::holds_alternative<Null>(value)) return true;
  switch (t.kind) {
    case WireType::kBinary:
    case WireType::kImage:
      if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&value))
        return b->size() <= up_to;
      return ToBinary(value).size() <= up_to;
    case WireType::kNChar:
    case WireType::kNText:
      // No UTF-8 sequence takes more than twice its bytes in UTF-16.
      if (const auto* s = std::get_if<std::string>(&value);
          s && s->size() <= up_to / 2)
        return true;
      return TextBytes(value, true, t.code_page) <= up_to;
    case WireType::kChar:
    case WireType::kText:
      // ASCII is the same in every code page.
      if (const auto* s = std::get_if<std::string>(&value);
          s && s->size() <= up_to &&
          std::all_of(s->begin(), s->end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x80;
          }))
        return true;
      return TextBytes(value, false, t.code_page) <= up_to;
    default:
      return true;
  }
}

void WriteTypeInfo(Writer& w, const WireType& t, std::uint32_t version) {
  w.U8(t.tds);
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
  if (n == "nvarchar" || n == "nchar")
    return n + "(" +
           (t.max_length < 0 ? std::string("max")
                             : std::to_string(t.max_length / 2)) +
           ")";
  return n;
}

}  // namespace standin::tds
