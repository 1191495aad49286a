// Cells between SQL Server types and SQLite storage.
#include "engine/cells.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/values.h"
#include "sql/tokenizer.h"
#include "sql/types.h"

namespace standin::cells {
namespace {

using sql::Family;
using sql::FamilyOf;

std::size_t CharCount(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A canonical date-time text as the stand-in stores it: "YYYY-MM-DD
// hh:mm:ss[.f][ +hh:mm]".
bool LooksLikeStoredDateTime(const std::string& s, int* digits, bool* offset) {
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' ||
      s[13] != ':' || s[16] != ':')
    return false;
  for (int k : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!std::isdigit(
            static_cast<unsigned char>(s[static_cast<std::size_t>(k)])))
      return false;
  std::size_t i = 19;
  *digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
      ++*digits;
    }
  }
  *offset = false;
  if (i == s.size()) return true;
  if (s.size() - i == 7 && s[i] == ' ' &&
      (s[i + 1] == '+' || s[i + 1] == '-') && s[i + 4] == ':') {
    *offset = true;
    return true;
  }
  return false;
}

}  // namespace

// Binds a cell of SQL Server type `t` the way the stand-in stores it.
void BindCell(sqlite3_stmt* st, int index, const Cell& c, const SqlType& t) {
  switch (c.index()) {
    case 0:
      sqlite3_bind_null(st, index);
      break;
    case 1:
      sqlite3_bind_int64(st, index, std::get<std::int64_t>(c));
      break;
    case 2:
      sqlite3_bind_double(st, index, std::get<double>(c));
      break;
    case 3: {
      // A decimal travels as an integer or a double when that holds it
      // exactly, otherwise as its text (decimal columns have no affinity).
      const Decimal& d = std::get<Decimal>(c);
      std::size_t significant = d.digits.size() - (d.digits[0] == '-' ? 1 : 0);
      if (d.scale == 0 && significant < 19) {
        sqlite3_bind_int64(st, index,
                           std::strtoll(d.digits.c_str(), nullptr, 10));
      } else if (significant <= 15) {
        sqlite3_bind_double(st, index, values::DecimalToDouble(d));
      } else {
        std::string s = values::DecimalText(d);
        sqlite3_bind_text(st, index, s.c_str(), static_cast<int>(s.size()),
                          SQLITE_TRANSIENT);
      }
      break;
    }
    case 4: {
      const std::string& s = std::get<std::string>(c);
      sqlite3_bind_text(st, index, s.c_str(), static_cast<int>(s.size()),
                        SQLITE_TRANSIENT);
      break;
    }
    case 5: {
      const auto& b = std::get<std::vector<std::uint8_t>>(c);
      sqlite3_bind_blob(st, index, b.data(), static_cast<int>(b.size()),
                        SQLITE_TRANSIENT);
      break;
    }
    case 6: {
      SqlType as = t;
      if (FamilyOf(as.name) != Family::kTemporal) {
        const DateTimeValue& v = std::get<DateTimeValue>(c);
        as.name = v.offset_minutes != 0 ? "datetimeoffset" : "datetime2";
        as.scale = 7;
      }
      std::string s = values::FormatDateTime(std::get<DateTimeValue>(c), as);
      sqlite3_bind_text(st, index, s.c_str(), static_cast<int>(s.size()),
                        SQLITE_TRANSIENT);
      break;
    }
    case 7:
      sqlite3_bind_int(st, index, std::get<bool>(c) ? 1 : 0);
      break;
  }
}

// Reads column `i` of the current row as a cell of declared type `t`.
Cell ReadCell(sqlite3_stmt* st, int i, const SqlType& t) {
  int storage = sqlite3_column_type(st, i);
  if (storage == SQLITE_NULL) return Null{};
  auto text = [&]() {
    const unsigned char* p = sqlite3_column_text(st, i);
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
  };
  switch (FamilyOf(t.name)) {
    case Family::kInteger:
      if (storage == SQLITE_INTEGER)
        return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
      if (storage == SQLITE_FLOAT)
        return static_cast<std::int64_t>(sqlite3_column_double(st, i));
      return static_cast<std::int64_t>(
          std::strtoll(text().c_str(), nullptr, 10));
    case Family::kBit:
      if (storage == SQLITE_TEXT) {
        std::string s = sql::Lower(text());
        return s == "true" ||
               (s != "false" && std::strtoll(s.c_str(), nullptr, 10) != 0);
      }
      return sqlite3_column_double(st, i) != 0;
    case Family::kDecimal:
    case Family::kMoney: {
      int scale = FamilyOf(t.name) == Family::kMoney ? 4 : t.scale;
      Decimal d;
      if (storage == SQLITE_INTEGER) {
        std::int64_t v = sqlite3_column_int64(st, i);
        d.digits = v == 0
                       ? "0"
                       : std::to_string(v) +
                             std::string(static_cast<std::size_t>(scale), '0');
        d.scale = scale;
        return d;
      }
      if (storage == SQLITE_FLOAT)
        return values::DoubleToDecimal(sqlite3_column_double(st, i), scale);
      if (values::ParseDecimal(text(), scale, &d)) return d;
      return Null{};
    }
    case Family::kFloat:
      return sqlite3_column_double(st, i);
    case Family::kChar:
    case Family::kNChar:
    case Family::kGuid:
      if (storage == SQLITE_FLOAT)
        return values::DoubleText(sqlite3_column_double(st, i));
      return text();
    case Family::kBinary: {
      const auto* p =
          static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      return std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(st, i));
    }
    case Family::kTemporal: {
      DateTimeValue v;
      bool has_offset = false;
      if (storage == SQLITE_TEXT &&
          values::ParseDateTime(text(), &v, &has_offset)) {
        if (t.name != "datetimeoffset") v.offset_minutes = 0;
        return values::RoundTo(v, t);
      }
      return Null{};
    }
    default:
      break;
  }
  switch (storage) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, i);
    case SQLITE_BLOB: {
      const auto* p =
          static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      return std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(st, i));
    }
    default:
      return text();
  }
}

// The type of an expression column, decided by its values.
SqlType TypeByValues(std::vector<std::vector<Cell>>& rows, std::size_t col) {
  bool any_double = false, any_text = false, any_blob = false, any_int = false,
       big = false;
  std::size_t max_chars = 1, max_bytes = 1;
  int dt_digits = -2;
  bool dt_all = true, dt_offset = false;
  for (auto& row : rows) {
    const Cell& c = row[col];
    switch (c.index()) {
      case 1: {
        any_int = true;
        std::int64_t v = std::get<std::int64_t>(c);
        if (v < INT32_MIN || v > INT32_MAX) big = true;
        break;
      }
      case 2:
        any_double = true;
        break;
      case 4: {
        any_text = true;
        const std::string& s = std::get<std::string>(c);
        max_chars = std::max(max_chars, CharCount(s));
        int digits = 0;
        bool offset = false;
        if (LooksLikeStoredDateTime(s, &digits, &offset)) {
          dt_digits = std::max(dt_digits, digits);
          dt_offset = dt_offset || offset;
        } else {
          dt_all = false;
        }
        break;
      }
      case 5:
        any_blob = true;
        max_bytes =
            std::max(max_bytes, std::get<std::vector<std::uint8_t>>(c).size());
        break;
      default:
        break;
    }
  }
  SqlType t;
  if (any_text && !any_int && !any_double && !any_blob && dt_all &&
      dt_digits >= 0) {
    if (dt_offset)
      t = *sql::ParseType("datetimeoffset(" +
                          std::to_string(std::min(dt_digits, 7)) + ")");
    else if (dt_digits == 3)
      t = *sql::ParseType("datetime");
    else
      t = *sql::ParseType("datetime2(" +
                          std::to_string(std::min(dt_digits, 7)) + ")");
    for (auto& row : rows) {
      if (auto* s = std::get_if<std::string>(&row[col])) {
        DateTimeValue v;
        bool has_offset = false;
        values::ParseDateTime(*s, &v, &has_offset);
        row[col] = v;
      }
    }
    return t;
  }
  if (any_text || (any_blob && (any_int || any_double))) {
    t.name = "nvarchar";
    t.max_length = max_chars > 4000 ? -1 : static_cast<int>(max_chars * 2);
    t.collation = sql::kDefaultCollation;
    for (auto& row : rows)
      if (!std::holds_alternative<Null>(row[col]) &&
          !std::holds_alternative<std::string>(row[col]))
        row[col] = values::CellText(row[col]);
    return t;
  }
  if (any_blob) {
    t.name = "varbinary";
    t.max_length = max_bytes > 8000 ? -1 : static_cast<int>(max_bytes);
    return t;
  }
  if (any_double) {
    t = *sql::ParseType("float");
    for (auto& row : rows)
      if (auto* i = std::get_if<std::int64_t>(&row[col]))
        row[col] = static_cast<double>(*i);
    return t;
  }
  t = *sql::ParseType(big ? "bigint" : "int");
  return t;
}

}  // namespace standin::cells
