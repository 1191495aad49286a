// Exact decimal arithmetic on 128-bit unscaled values.
#include "common/decimal.h"

#include <algorithm>

namespace standin::common {

std::int64_t Pow10(int n) {
  std::int64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

i128 Pow10Big(int n) {
  i128 v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

std::string I128ToString(i128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  u128 m = neg ? static_cast<u128>(-(v + 1)) + 1 : static_cast<u128>(v);
  std::string s;
  while (m > 0) {
    s += static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  }
  if (neg) s += '-';
  std::reverse(s.begin(), s.end());
  return s;
}

// Parses an optionally signed run of digits; false when malformed.
bool ParseI128(const std::string& s, i128& out) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  i128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

// Divides by 10^n rounding half away from zero.
i128 DivRound(i128 v, int n) {
  if (n <= 0) return v * Pow10Big(-n);
  i128 d = Pow10Big(n);
  i128 q = v / d, r = v % d;
  if (r < 0) r = -r;
  if (r * 2 >= d) q += v < 0 ? -1 : 1;
  return q;
}

// Parses decimal text ("-12.5", " 3 ", "1e3" not supported) into an unscaled
// value at `scale`.
bool ParseDecimalText(std::string s, int scale, i128& out) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t");
  if (b == std::string::npos) return false;
  s = s.substr(b, e - b + 1);
  bool neg = false;
  std::size_t i = 0;
  if (s[i] == '-' || s[i] == '+') neg = s[i++] == '-';
  std::string digits;
  int frac = 0;
  bool dot = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '.' && !dot) {
      dot = true;
    } else if (s[i] >= '0' && s[i] <= '9') {
      digits += s[i];
      if (dot) ++frac;
    } else {
      return false;
    }
  }
  if (digits.empty()) return false;
  i128 v;
  if (!ParseI128(digits, v)) return false;
  v = DivRound(v, frac - scale);
  out = neg ? -v : v;
  return true;
}

}  // namespace standin::common
