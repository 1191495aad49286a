#include "tds/types.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace standin::tds {
namespace {

std::string Hex(const Bytes& b) {
  std::string s;
  for (auto x : b) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X ", x);
    s += buf;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

Bytes FromHex(const std::string& hex) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
    b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

SqlType Type(const std::string& name, int max_length = 0, int precision = 0, int scale = 0,
             const std::string& collation = "", int code_page = 1252) {
  SqlType t;
  t.name = name;
  t.max_length = max_length;
  t.precision = precision;
  t.scale = scale;
  t.collation = collation;
  t.code_page = code_page;
  return t;
}

DateTimeValue At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, std::int64_t ns = 0,
                 int offset = 0) {
  DateTimeValue v;
  v.year = y;
  v.month = mo;
  v.day = d;
  v.hour = h;
  v.minute = mi;
  v.second = s;
  v.nanos = ns;
  v.offset_minutes = offset;
  return v;
}

// Column TYPE_INFO and value bytes as clients decode them.
TEST(ValueEncoding, ColumnTypeInfoAndValueBytes) {
  struct Case {
    const char* name;
    SqlType type;
    Cell value;
    std::uint32_t version;
    std::string type_info;
    std::string bytes;
  };
  const std::string latin = "09 04 D0 00 34";
  Case cases[] = {
      {"int", Type("int"), std::int64_t{42}, kTds74, "26 04", "04 2A 00 00 00"},
      {"tinyint unsigned", Type("tinyint"), std::int64_t{255}, kTds74, "26 01", "01 FF"},
      {"bigint negative", Type("bigint"), std::int64_t{-2}, kTds74, "26 08", "08 FE FF FF FF FF FF FF FF"},
      {"int null", Type("int"), Null{}, kTds74, "26 04", "00"},
      {"bit", Type("bit"), true, kTds74, "68 01", "01 01"},
      {"money high then low", Type("money"), Decimal{"-12345", 4}, kTds74, "6E 08",
       "08 FF FF FF FF C7 CF FF FF"},
      {"smallmoney from int", Type("smallmoney"), std::int64_t{1}, kTds74, "6E 04", "04 10 27 00 00"},
      {"decimal negative", Type("decimal", 0, 10, 2), Decimal{"-1234", 2}, kTds74, "6A 09 0A 02",
       "09 00 D2 04 00 00 00 00 00 00"},
      {"decimal rescaled", Type("decimal", 0, 10, 2), Decimal{"-12345", 3}, kTds74, "6A 09 0A 02",
       "09 00 D3 04 00 00 00 00 00 00"},
      {"numeric large", Type("numeric", 0, 38, 0), Decimal{"100000000000000000000", 0}, kTds74,
       "6C 11 26 00", "11 01 00 00 10 63 2D 5E C7 6B 05 00 00 00 00 00 00 00"},
      {"datetime tick", Type("datetime"), At(1900, 1, 1, 0, 0, 0, 3000000), kTds74, "6F 08",
       "08 00 00 00 00 01 00 00 00"},
      {"datetime max", Type("datetime"), At(9999, 12, 31, 23, 59, 59, 997000000), kTds74, "6F 08",
       "08 7F 24 2D 00 FF 81 8B 01"},
      {"datetime min", Type("datetime"), At(1753, 1, 1), kTds74, "6F 08", "08 46 2E FF FF 00 00 00 00"},
      {"smalldatetime max", Type("smalldatetime"), At(2079, 6, 6, 23, 59), kTds74, "6F 04", "04 FF FF 9F 05"},
      {"date min", Type("date"), At(1, 1, 1), kTds74, "28", "03 00 00 00"},
      {"date max", Type("date"), At(9999, 12, 31), kTds74, "28", "03 DA B9 37"},
      {"datetime2", Type("datetime2", 0, 0, 7), At(2026, 2, 28, 23, 59, 58, 123456700), kTds74, "2A 07",
       "08 87 69 4B 29 C9 5A 49 0B"},
      {"datetimeoffset as UTC parts", Type("datetimeoffset", 0, 0, 7), At(2026, 1, 1, 8, 0, 0, 0, 480),
       kTds74, "2B 07", "0A 00 00 00 00 00 20 49 0B E0 01"},
      {"time(0)", Type("time", 0, 0, 0), At(1900, 1, 1, 23, 59, 59), kTds74, "29 00", "03 7F 51 01"},
      {"datetime text from string", Type("datetime"), std::string("1900-01-01 00:00:00.003"), kTds74,
       "6F 08", "08 00 00 00 00 01 00 00 00"},
      {"nvarchar", Type("nvarchar", 20), std::string("中a"), kTds74, "E7 14 00 " + latin, "04 00 2D 4E 61 00"},
      {"nvarchar null", Type("nvarchar", 20), Null{}, kTds74, "E7 14 00 " + latin, "FF FF"},
      {"varchar code page 936", Type("varchar", 10, 0, 0, "Chinese_PRC_CI_AS", 936), std::string("中"),
       kTds74, "A7 0A 00 04 08 D0 00 00", "02 00 D6 D0"},
      {"char padded", Type("char", 4), std::string("ab"), kTds74, "AF 04 00 " + latin, "04 00 61 62 20 20"},
      {"nvarchar(max) as PLP", Type("nvarchar", -1), std::string("ab"), kTds74, "E7 FF FF " + latin,
       "04 00 00 00 00 00 00 00 04 00 00 00 61 00 62 00 00 00 00 00"},
      {"nvarchar(max) null", Type("nvarchar", -1), Null{}, kTds74, "E7 FF FF " + latin,
       "FF FF FF FF FF FF FF FF"},
      {"date as text below 7.3", Type("date"), At(2026, 1, 2), kTds72, "E7 14 00 " + latin,
       "14 00 32 00 30 00 32 00 36 00 2D 00 30 00 31 00 2D 00 30 00 32 00"},
      {"nvarchar(max) as ntext at 7.1", Type("nvarchar", -1), std::string("ab"), kTds71,
       "63 FE FF FF 7F " + latin + " 00 00",
       "10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00 61 00 62 00"},
      {"expression wider than int", Type(""), std::int64_t{5000000000}, kTds74, "26 08",
       "08 00 F2 05 2A 01 00 00 00"},
  };
  for (const auto& c : cases) {
    std::vector<const Cell*> values = {&c.value};
    WireType t = ResolveColumn(c.type, values, c.version);
    Writer ti, v;
    WriteTypeInfo(ti, t, c.version);
    WriteValue(v, t, c.value);
    EXPECT_EQ(Hex(ti.bytes()), c.type_info) << c.name;
    EXPECT_EQ(Hex(v.bytes()), c.bytes) << c.name;
  }
}

// A text longer than the declared size must not be cut or overflow the
// 2-byte length: the column widens, to MAX when needed.
TEST(ValueEncoding, LongTextWidensTheColumn) {
  Cell big = std::string(9000, 'x');
  std::vector<const Cell*> values = {&big};
  WireType t = ResolveColumn(Type("varchar", 10), values, kTds74);
  EXPECT_EQ(t.length, -1);
  WireType old = ResolveColumn(Type("varchar", 10), values, kTds71);
  EXPECT_EQ(old.tds, 0x23);
}

// Parameters as clients send them (name, status, TYPE_INFO, value).
TEST(ParameterDecoding, ValuesFromTheWire) {
  struct Case {
    const char* name;
    std::string wire;
    Cell expected;
    std::string declared;
  };
  Case cases[] = {
      {"bigint", "00 00 26 08 08 05 00 00 00 00 00 00 00", std::int64_t{5}, "bigint"},
      {"int null", "00 00 26 04 00", Null{}, "int"},
      {"numeric by the value's own length", "00 00 6C 06 0A 02 05 00 39 30 00 00", Decimal{"-12345", 2},
       "numeric(10,2)"},
      {"decimal", "00 00 6A 09 0A 02 09 01 39 30 00 00 00 00 00 00", Decimal{"12345", 2}, "decimal(10,2)"},
      {"money", "00 00 6E 08 08 00 00 00 00 39 30 00 00", Decimal{"12345", 4}, "money"},
      {"float", "00 00 6D 08 08 00 00 00 00 00 00 04 40", 2.5, "float"},
      {"bit", "00 00 68 01 01 01", true, "bit"},
      {"datetimeoffset to local time", "00 00 2B 07 0A 00 00 00 00 00 20 49 0B E0 01",
       At(2026, 1, 1, 8, 0, 0, 0, 480), "datetimeoffset(7)"},
      {"datetime", "00 00 6F 08 08 00 00 00 00 01 00 00 00", At(1900, 1, 1, 0, 0, 0, 3000000), "datetime"},
      {"date", "00 00 28 03 DA B9 37", At(9999, 12, 31), "date"},
      {"ntext", "00 00 63 FF FF FF 7F 09 04 D0 00 34 04 00 00 00 61 00 62 00", std::string("ab"), "ntext"},
      {"nvarchar PLP chunks",
       "00 00 E7 FF FF 09 04 D0 00 34 FE FF FF FF FF FF FF FF 02 00 00 00 61 00 02 00 00 00 62 00 00 00 00 00",
       std::string("ab"), "nvarchar(max)"},
      {"nvarchar PLP null", "00 00 E7 FF FF 09 04 D0 00 34 FF FF FF FF FF FF FF FF", Null{}, "nvarchar(max)"},
      {"nvarchar sized", "00 00 E7 40 1F 09 04 D0 00 34 02 00 2D 4E", std::string("中"), "nvarchar(4000)"},
      {"varchar in code page 936", "00 00 A7 0A 00 04 08 D0 00 00 02 00 D6 D0", std::string("中"),
       "varchar(10)"},
      {"uniqueidentifier, first three groups little-endian",
       "00 00 24 10 10 FF 19 96 6F 86 8B 11 D0 B4 2D 00 C0 4F C9 64 FF",
       std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF"), "uniqueidentifier"},
      {"named output", "03 40 00 68 00 31 00 01 26 04 04 07 00 00 00", std::int64_t{7}, "int"},
  };
  for (const auto& c : cases) {
    Bytes wire = FromHex(c.wire + " ");
    Reader r(wire);
    Param p;
    try {
      p = ReadParam(r, kTds74);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
      continue;
    }
    EXPECT_EQ(r.left(), 0u) << c.name;
    EXPECT_EQ(p.declared, c.declared) << c.name;
    EXPECT_EQ(CellToText(p.value), CellToText(c.expected)) << c.name;
    EXPECT_EQ(p.value.index(), c.expected.index()) << c.name;
    if (auto* d = std::get_if<DateTimeValue>(&p.value)) {
      EXPECT_EQ(d->offset_minutes, std::get<DateTimeValue>(c.expected).offset_minutes) << c.name;
    }
  }
}

TEST(ParameterDecoding, TruncatedOrMalformedInputIsAProtocolError) {
  for (std::string wire : {"00 00 26 08 08 05 00 ", "00 00 E7 40 1F 09 04 D0 00 34 08 00 2D 4E ",
                           "00 00 E7 FF FF 09 04 D0 00 34 FE FF FF FF FF FF FF FF 10 00 00 00 61 00 ",
                           // A GUID shorter than 16 bytes.
                           "00 00 24 10 04 01 02 03 04 "}) {
    Bytes b = FromHex(wire);
    Reader r(b);
    EXPECT_THROW(ReadParam(r, kTds74), ProtocolError) << wire;
  }
}

}  // namespace
}  // namespace standin::tds
