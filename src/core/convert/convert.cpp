// The four conversions. Grammar checks are ours; the digit work is done by
// std::from_chars / std::to_chars, which round correctly and give the
// shortest round-trip form.
#include "core/convert/convert.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include "core/base/ascii.h"

namespace itemgate::convert {
namespace {

bool IsDec(char c) { return ascii::IsDigit(c); }
bool IsHex(char c) { return ascii::HexDigit(c) >= 0; }

bool HasHexPrefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// Reads a run of digits in which a single "_" may stand between two digits
// (or, when `after_prefix`, before the first one). Appends the digits (and
// at most one point when `allow_point`) to `out`. Returns the number of
// digits, or -1 when an underscore or point is misplaced.
int ReadDigits(std::string_view s, size_t& i, bool hex, bool allow_point,
               bool after_prefix, std::string& out, int* int_digits) {
  auto is_digit = hex ? IsHex : IsDec;
  int digits = 0;
  bool point = false;
  size_t start = i;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (is_digit(c)) {
      out += c;
      ++digits;
      if (!point && int_digits) ++*int_digits;
    } else if (c == '.' && allow_point) {
      if (point) return -1;
      point = true;
      out += c;
    } else if (c == '_') {
      bool prev_ok = i > start ? is_digit(s[i - 1]) : after_prefix;
      bool next_ok = i + 1 < s.size() && is_digit(s[i + 1]);
      if (!prev_ok || !next_ok) return -1;
    } else {
      break;
    }
  }
  return digits;
}

// Decimal exponent digits as a number, saturated far beyond any double.
long long SaturatedExp(std::string_view digits) {
  long long v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > 100000000) return 100000000;
  }
  return v;
}

// The value of a whole floating-point text; nullopt when it is none. A
// magnitude too large for a double gives 0.
std::optional<double> ParseFloatText(std::string_view s) {
  bool neg = false, had_sign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    had_sign = true;
    s.remove_prefix(1);
  }
  if (ascii::EqualsNoCase(s, "inf") || ascii::EqualsNoCase(s, "infinity")) {
    double inf = std::numeric_limits<double>::infinity();
    return neg ? -inf : inf;
  }
  if (ascii::EqualsNoCase(s, "nan")) {
    if (had_sign) return std::nullopt;
    return std::numeric_limits<double>::quiet_NaN();
  }

  bool hex = HasHexPrefix(s);
  size_t i = hex ? 2 : 0;
  std::string mantissa;
  int int_digits = 0;
  int digits = ReadDigits(s, i, hex, true, hex, mantissa, &int_digits);
  if (digits <= 0) return std::nullopt;

  std::string exp_text;
  bool exp_neg = false;
  char exp_mark = hex ? 'p' : 'e';
  if (i < s.size() && ascii::Lower(s[i]) == exp_mark) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_neg = s[i] == '-';
      ++i;
    }
    if (ReadDigits(s, i, false, false, false, exp_text, nullptr) <= 0) {
      return std::nullopt;
    }
  } else if (hex) {
    return std::nullopt;  // a hexadecimal float needs its exponent
  }
  if (i != s.size()) return std::nullopt;

  std::string clean = mantissa;
  if (!exp_text.empty()) {
    clean += hex ? 'p' : 'e';
    if (exp_neg) clean += '-';
    clean += exp_text;
  }
  double v = 0;
  auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  auto [ptr, ec] =
      std::from_chars(clean.data(), clean.data() + clean.size(), v, fmt);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small: tell them apart by the position of the first
    // significant digit.
    size_t first_nz = mantissa.find_first_not_of("0.");
    int digit_index = 0;
    for (size_t k = 0; k < first_nz; ++k) {
      if (mantissa[k] != '.') ++digit_index;
    }
    long long exp = SaturatedExp(exp_text);
    if (exp_neg) exp = -exp;
    long long scale = int_digits - digit_index - 1;
    long long magnitude = hex ? 4 * scale + exp : scale + exp;
    if (magnitude > 0) return 0.0;
    return neg ? -0.0 : 0.0;
  }
  if (ec != std::errc() || ptr != clean.data() + clean.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// A base-`base` integer: an optional sign, then one or more digits, no
// underscore; nullopt when it is none or does not fit 64 bits.
std::optional<std::int64_t> ParseInteger(std::string_view s, int base) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  auto is_digit = base == 16 ? IsHex : IsDec;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (neg) {
    if (mag > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - mag);  // two's complement wrap
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

std::int64_t SaturatingTrunc(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(v)) return 0;
  if (v >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(v));
}

std::int64_t Negate(std::int64_t v) {
  if (v == std::numeric_limits<std::int64_t>::min()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return -v;
}

}  // namespace

std::int64_t TextToInt(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.size() > 2 && HasHexPrefix(text)) {
    if (auto v = ParseInteger(text.substr(2), 16)) return neg ? Negate(*v) : *v;
  }
  if (auto v = ParseInteger(text, 10)) return neg ? Negate(*v) : *v;
  if (auto f = ParseFloatText(text)) {
    // The sign goes on before saturating so that "-9223372036854775808"
    // reaches the lower bound exactly.
    return SaturatingTrunc(neg ? -*f : *f);
  }
  return 0;
}

double TextToFloat(std::string_view text) {
  return ParseFloatText(text).value_or(0.0);
}

std::string IntToText(std::int64_t n) {
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  return std::string(buf, ptr);
}

std::string FloatToText(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";

  // Shortest round-trip digits in scientific form, "-d.ddde+XX", spread out
  // into positional notation.
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, end - buf);
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  int n = static_cast<int>(digits.size());
  if (exp >= n - 1) {
    out += digits;
    out.append(exp - (n - 1), '0');
  } else if (exp >= 0) {
    out += digits.substr(0, exp + 1);
    out += '.';
    out += digits.substr(exp + 1);
  } else {
    out += "0.";
    out.append(-exp - 1, '0');
    out += digits;
  }
  return out;
}

}  // namespace itemgate::convert
