// Result values on the wire: one writer a wire-type kind, each sending a
// cell (converted as the column's type wants) or the kind's NULL form.
#include <cstring>

#include "common/calendar.h"
#include "common/decimal.h"
#include "tds/cell_convert.h"
#include "tds/temporal.h"
#include "tds/types.h"

namespace standin::tds {
namespace {

using common::DaysFromCivil;
using common::i128;
using common::u128;

bool IsNull(const Cell& c) { return std::holds_alternative<Null>(c); }

void WriteInt(Writer& w, const WireType& t, const Cell& c) {
  w.U8(static_cast<std::uint8_t>(t.length));
  w.Le(static_cast<std::uint64_t>(ToI64(c)), t.length);
}

void WriteBit(Writer& w, const WireType&, const Cell& c) {
  w.U8(1);
  w.U8(ToI64(c) != 0 || (std::holds_alternative<double>(c) && ToF64(c) != 0)
           ? 1
           : 0);
}

void WriteFloat(Writer& w, const WireType& t, const Cell& c) {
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
}

// Money travels as ten-thousandths: 4 bytes, or 8 with the high half first.
void WriteMoney(Writer& w, const WireType& t, const Cell& c) {
  auto v = static_cast<std::int64_t>(ToScaled(c, 4));
  w.U8(static_cast<std::uint8_t>(t.length));
  if (t.length == 4) {
    w.I32(static_cast<std::int32_t>(v));
  } else {
    auto u = static_cast<std::uint64_t>(v);
    w.U32(static_cast<std::uint32_t>(u >> 32));
    w.U32(static_cast<std::uint32_t>(u));
  }
}

// datetime: days since 1900 and 1/300 s ticks; smalldatetime: days and
// minutes, rounded to the nearest minute.
void WriteDateTime(Writer& w, const WireType& t, const Cell& c) {
  DateTimeValue v = ToDateTime(c);
  std::int64_t days =
      DaysFromCivil(v.year, v.month, v.day) - DaysFromCivil(1900, 1, 1);
  std::int64_t ns = NanosOfDay(v);
  w.U8(static_cast<std::uint8_t>(t.length));
  if (t.length == 8) {
    std::int64_t ticks = (ns * 3 + 5000000) / 10000000;
    if (ticks >= 86400LL * 300) {
      ticks -= 86400LL * 300;
      ++days;
    }
    w.I32(static_cast<std::int32_t>(days));
    w.U32(static_cast<std::uint32_t>(ticks));
  } else {
    std::int64_t minutes =
        (ns + 30LL * 1000000000LL - 1000000LL) / kNanosPerMinute;
    if (minutes >= 1440) {
      minutes -= 1440;
      ++days;
    }
    w.U16(static_cast<std::uint16_t>(days));
    w.U16(static_cast<std::uint16_t>(minutes));
  }
}

// Sign byte (1 positive) and the magnitude, little-endian.
void WriteDecimal(Writer& w, const WireType& t, const Cell& c) {
  i128 v = ToScaled(c, t.scale);
  u128 mag = v < 0 ? static_cast<u128>(-v) : static_cast<u128>(v);
  int n = t.length - 1;
  w.U8(static_cast<std::uint8_t>(t.length));
  w.U8(v < 0 ? 0 : 1);
  for (int i = 0; i < n; ++i) w.U8(static_cast<std::uint8_t>(mag >> (8 * i)));
}

// date, time, datetime2, datetimeoffset (UTC time and day, then the offset).
void WriteTemporal(Writer& w, const WireType& t, const Cell& c) {
  DateTimeValue v = ToDateTime(c);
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
    ns -= static_cast<std::int64_t>(v.offset_minutes) * kNanosPerMinute;
    CarryDays(days, ns);
    w.U8(static_cast<std::uint8_t>(tl + 5));
    WriteTimeAndDate(w, days, ns, t.scale, true, true);
    w.U16(static_cast<std::uint16_t>(
        static_cast<std::int16_t>(v.offset_minutes)));
  }
}

// A date/time value as NVARCHAR text (clients before 7.3).
void WriteTemporalText(Writer& w, const WireType& t, const Cell& c) {
  if (IsNull(c)) return w.U16(0xFFFF);
  Bytes b = Utf8ToUtf16(TemporalText(t, ToDateTime(c)));
  w.U16(static_cast<std::uint16_t>(b.size()));
  w.Raw(b);
}

void WriteGuid(Writer& w, const WireType&, const Cell& c) {
  w.U8(16);
  w.Raw(GuidBytes(c));
}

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
  if (t.fixed_char && t.length > 0 && static_cast<int>(b.size()) < t.length) {
    while (static_cast<int>(b.size()) < t.length) {
      b.push_back(' ');
      if (unicode) b.push_back(0);
    }
  }
  return b;
}

// The bytes a character or binary value sends; fixed binary is padded with
// zeros.
Bytes DataBytes(const WireType& t, const Cell& c) {
  if (t.kind == WireType::kBinary || t.kind == WireType::kImage) {
    Bytes b = ToBinary(c);
    if (t.kind == WireType::kBinary && t.fixed_char)
      while (static_cast<int>(b.size()) < t.length) b.push_back(0);
    return b;
  }
  return CharBytes(t, c,
                   t.kind == WireType::kNChar || t.kind == WireType::kNText);
}

// char/nchar/binary and their var forms: a 2-byte length, or PLP for MAX.
void WriteVariable(Writer& w, const WireType& t, const Cell& c) {
  const bool null = IsNull(c);
  Bytes b;
  if (!null) b = DataBytes(t, c);
  if (t.length < 0) {
    if (null) return w.U64(~0ULL);
    return WritePlp(w, b);
  }
  if (null) return w.U16(0xFFFF);
  w.U16(static_cast<std::uint16_t>(b.size()));
  w.Raw(b);
}

// text/ntext/image: an empty text pointer and timestamp, then the data.
void WriteLob(Writer& w, const WireType& t, const Cell& c) {
  Bytes b = DataBytes(t, c);
  w.U8(16);
  for (int i = 0; i < 16; ++i) w.U8(0);  // text pointer
  for (int i = 0; i < 8; ++i) w.U8(0);   // timestamp
  w.U32(static_cast<std::uint32_t>(b.size()));
  w.Raw(b);
}

using ValueWriter = void (*)(Writer&, const WireType&, const Cell&);

// The writer of the kinds whose NULL is a zero length byte.
ValueWriter ByteLengthWriter(WireType::Kind kind) {
  switch (kind) {
    case WireType::kInt:
      return WriteInt;
    case WireType::kBit:
      return WriteBit;
    case WireType::kFloat:
      return WriteFloat;
    case WireType::kMoney:
      return WriteMoney;
    case WireType::kDateTime:
      return WriteDateTime;
    case WireType::kDecimal:
      return WriteDecimal;
    case WireType::kDate:
    case WireType::kTime:
    case WireType::kDateTime2:
    case WireType::kDateTimeOffset:
      return WriteTemporal;
    case WireType::kGuid:
      return WriteGuid;
    case WireType::kText:
    case WireType::kNText:
    case WireType::kImage:
      return WriteLob;
    default:
      return nullptr;
  }
}

}  // namespace

void WriteValue(Writer& w, const WireType& t, const Cell& c) {
  switch (t.kind) {
    case WireType::kChar:
    case WireType::kNChar:
    case WireType::kBinary:
      return WriteVariable(w, t, c);
    case WireType::kDate:
    case WireType::kTime:
    case WireType::kDateTime2:
    case WireType::kDateTimeOffset:
      if (t.temporal_as_text) return WriteTemporalText(w, t, c);
      break;
    default:
      break;
  }
  ValueWriter write = ByteLengthWriter(t.kind);
  if (!write) return;
  if (IsNull(c)) return w.U8(0);
  write(w, t, c);
}

}  // namespace standin::tds
