// Cells read as the value a wire type carries: integer, float, scaled
// decimal, date/time, text, bytes and GUID. A cell that does not convert
// gives zero, the default date or its text form, never an error.
#pragma once

#include <cstdint>
#include <string>

#include "common/decimal.h"
#include "engine/engine.h"
#include "tds/wire.h"

namespace standin::tds {

std::int64_t ToI64(const Cell& c);
double ToF64(const Cell& c);
// The unscaled value at `scale`: 12.5 at scale 2 is 1250.
common::i128 ToScaled(const Cell& c, int scale);
DateTimeValue ToDateTime(const Cell& c);
std::string ToUtf8(const Cell& c);
Bytes ToBinary(const Cell& c);

// The 16 wire bytes of a GUID cell (binary, or text with 32 hex digits),
// and the text of such bytes: "6F9619FF-8B86-D011-B42D-00C04FC964FF".
Bytes GuidBytes(const Cell& c);
std::string GuidText(const Bytes& b);

}  // namespace standin::tds
