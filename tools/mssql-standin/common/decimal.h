// Exact decimal arithmetic on 128-bit unscaled values: the value 12.50 at
// scale 2 is 1250.
//
//   i128 v;
//   ParseDecimalText("12.5", 2, v);  // v == 1250
//   I128ToString(DivRound(v, 1));    // "125"
#pragma once

#include <cstdint>
#include <string>

namespace standin::common {

using i128 = __int128;
using u128 = unsigned __int128;

// 10^n for n >= 0.
std::int64_t Pow10(int n);
i128 Pow10Big(int n);

std::string I128ToString(i128 v);

// Parses an optionally signed run of digits; false when malformed.
bool ParseI128(const std::string& s, i128& out);

// Divides by 10^n rounding half away from zero (multiplies when n < 0).
i128 DivRound(i128 v, int n);

// Parses decimal text ("-12.5", " 3 ", "1e3" not supported) into an unscaled
// value at `scale`.
bool ParseDecimalText(std::string s, int scale, i128& out);

}  // namespace standin::common
