// Conversions between the texts the API carries and the numbers the table
// records hold. They never fail: a text that cannot be read gives 0.
//
//   std::int64_t code = convert::TextToInt(req.Productid);  // "0x1A" -> 26
//   std::string price = convert::FloatToText(item.Lsj);     // 12.0 -> "12"
//
// All four are pure functions, safe from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace itemgate::convert {

// A signed 64-bit integer read from `text`: an optional sign, then a "0x"
// hexadecimal integer, a decimal integer, or a floating-point text truncated
// toward zero. Values beyond the 64-bit range saturate to the nearest bound;
// not-a-number and unreadable texts give 0. Nothing is trimmed.
std::int64_t TextToInt(std::string_view text);

// A double read from a whole floating-point text: decimal with optional
// exponent, "0x" hexadecimal with a required "p" exponent, or the words
// inf, infinity (optionally signed) and nan (unsigned), any case. A single
// "_" may separate two digits. Rounds to nearest, ties to even; a magnitude
// too large for a double, or an unreadable text, gives 0.
double TextToFloat(std::string_view text);

// Decimal digits, "-" ahead of a negative value.
std::string IntToText(std::int64_t n);

// The shortest decimal that reads back to exactly `x`, in plain positional
// notation (no exponent): "12.5", "12", "0.0000001", "-0". Not-a-number is
// "NaN", the infinities are "+Inf" and "-Inf".
std::string FloatToText(double x);

}  // namespace itemgate::convert
