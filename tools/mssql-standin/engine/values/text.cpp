// The text and JSON forms of cells, and the type a cell naturally has.
#include <cmath>
#include <cstdio>

#include "engine/values.h"
#include "sql/types.h"

namespace standin::values {

using sql::Family;
using sql::FamilyOf;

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
