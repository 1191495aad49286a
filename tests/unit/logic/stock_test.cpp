#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "logic/t_item_info/t_item_info.h"

namespace itemgate::logic::t_item_info {
namespace {

TEST(TruncateStock, TowardZeroAndSafeAtTheEdges) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string name;
    double quantity;
    std::int64_t want;
  };
  const Case cases[] = {
      {"whole", 12, 12},
      {"fraction cut", 12.9, 12},
      {"7.9", 7.9, 7},
      {"negative toward zero", -2.5, -2},
      {"small negative", -0.5, 0},
      {"not a number", std::nan(""), 0},
      {"huge", 1e30, kMax},
      {"infinity", HUGE_VAL, kMax},
      {"2^63 exactly", 9223372036854775808.0, kMax},
      {"huge negative", -1e30, kMin},
      {"-2^63 exactly", -9223372036854775808.0, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateStock(c.quantity), c.want) << c.name;
  }
}

}  // namespace
}  // namespace itemgate::logic::t_item_info
