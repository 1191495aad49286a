#include "core/convert/convert.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace itemgate::convert {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Convert, TextToInt) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"0", 0},
      {"12", 12},
      {"-3", -3},
      {"+7", 7},
      {"007", 7},
      {" 12 ", 0},
      {" 12", 0},
      {"12.7", 12},
      {"-12.7", -12},
      {"1e3", 1000},
      {"0x1A", 26},
      {"-0X1a", -26},
      {"1,5", 0},
      {"abc", 0},
      {"12abc", 0},
      {"true", 0},
      {"nan", 0},
      {"-nan", 0},
      {"0x", 0},
      {"1_000", 1000},  // no integer, but a floating-point text
      {"0x1_0", 0},     // hexadecimal integers take no underscore, no p: none
      {"0x1p4", 16},
      {"--5", 5},  // the sign of the rest is its own
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"0x8000000000000000", 0},  // too large for a hexadecimal integer
      // Beyond the 64-bit range: saturates to the nearer bound.
      {"9223372036854775808", kMax},
      {"-9223372036854775809", kMin},
      {"1e30", kMax},
      {"-1e30", kMin},
      {"inf", kMax},
      {"-Infinity", kMin},
      {"1e400", 0},  // too large even for a double
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextToInt(c.text), c.want) << "text \"" << c.text << "\"";
  }
}

TEST(Convert, TextToFloat) {
  struct Case {
    const char* text;
    double want;
  };
  const Case cases[] = {
      {"", 0},
      {"12.5", 12.5},
      {"-0.25", -0.25},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"1_000", 1000},
      {"0x1p-2", 0.25},
      {"0X_1.8P1", 3},
      {"0x.8p1", 1},
      {"1,5", 0},
      {" 12.5", 0},
      {"12.5 ", 0},
      {"abc", 0},
      {"1e400", 0},
      {"-1e400", 0},
      {"0x1p2000", 0},
      {"Inf", kInf},
      {"-INFINITY", -kInf},
      {"+inf", kInf},
      {"0x1A", 0},  // hexadecimal needs its p exponent
      {"1__000", 0},
      {"_1", 0},
      {"1_", 0},
      {"1_.5", 0},
      {"1e_5", 0},
      {"1e1_0", 1e10},
      {".", 0},
      {"e5", 0},
      {"1e", 0},
      {"1.2.3", 0},
      {"+-1", 0},
      {"infinit", 0},
      {"4e-324", 4.9406564584124654e-324},  // smallest subnormal
      {"0e999999999999", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextToFloat(c.text), c.want) << "text \"" << c.text << "\"";
  }
}

TEST(Convert, TextToFloatNaNAndZeros) {
  EXPECT_TRUE(std::isnan(TextToFloat("nan")));
  EXPECT_TRUE(std::isnan(TextToFloat("NaN")));
  EXPECT_EQ(TextToFloat("+nan"), 0);  // not-a-number takes no sign
  // Too small: rounds to a zero that keeps its sign.
  EXPECT_TRUE(std::signbit(TextToFloat("-1e-400")));
  EXPECT_EQ(TextToFloat("1e-400"), 0);
  EXPECT_EQ(TextToFloat("0." + std::string(400, '0') + "1"), 0);
  EXPECT_TRUE(std::signbit(TextToFloat("-0")));
}

TEST(Convert, IntToText) {
  struct Case {
    std::int64_t n;
    const char* want;
  };
  const Case cases[] = {{0, "0"},
                        {-15, "-15"},
                        {kMax, "9223372036854775807"},
                        {kMin, "-9223372036854775808"}};
  for (const Case& c : cases) EXPECT_EQ(IntToText(c.n), c.want) << c.want;
}

TEST(Convert, FloatToText) {
  struct Case {
    double x;
    const char* want;
  };
  const Case cases[] = {
      {12.5, "12.5"},
      {12.0, "12"},
      {100.0, "100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-0.5, "-0.5"},
      {123.456, "123.456"},
      {1.5e22, "15000000000000000000000"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatToText(c.x), c.want) << c.want;
}

// Every finite double written and read back is the same value, bit for bit.
TEST(Convert, FloatRoundTrip) {
  std::mt19937_64 rng(20261215);
  auto check = [](double x) {
    std::string text = FloatToText(x);
    double back = TextToFloat(text);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back),
              std::bit_cast<std::uint64_t>(x))
        << text;
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
  };
  const double fixed[] = {0.0,
                          -0.0,
                          std::numeric_limits<double>::denorm_min(),
                          -std::numeric_limits<double>::denorm_min(),
                          std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::max(),
                          -std::numeric_limits<double>::max(),
                          2.2250738585072009e-308,  // largest subnormal
                          9007199254740993.0,
                          0.1};
  for (double x : fixed) check(x);
  for (int i = 0; i < 20000; ++i) {
    double x = std::bit_cast<double>(rng());  // every exponent, subnormals too
    if (!std::isfinite(x)) continue;
    check(x);
  }
}

}  // namespace
}  // namespace itemgate::convert
