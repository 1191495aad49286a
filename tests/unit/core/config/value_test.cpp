// Value forms, key rule and tree paths.
#include "core/config/value.h"

#include <gtest/gtest.h>

#include <optional>

namespace itemgate::config {
namespace {

constexpr std::int64_t kSec = 1000000000;

TEST(ValueForms, Duration) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"30", 30},  // a plain number counts nanoseconds
      {"30s", 30 * kSec},
      {"1m30s", 90 * kSec},
      {"1.5h", 5400 * kSec},
      {"500ms", 500000000},
      {"250us", 250000},
      {"7ns", 7},
      {"0.3s", 300000000},  // exact, no floating rounding down
      {".5s", 500000000},
      {"0", 0},
      {"-1s", -kSec},
      {"2d", 2 * 86400 * kSec},
      {"1d12h", 129600 * kSec},
      {"1d0", 86400 * kSec},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"30x", std::nullopt},
      {"s", std::nullopt},
      {"1.5d", std::nullopt},
      {"1h2d", std::nullopt},
      {"d", std::nullopt},
      {"1s-", std::nullopt},
      {"99999999999h", std::nullopt},       // overflows 64 bits
      {"106752d", std::nullopt},            // overflows 64 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDuration(c.text), c.want) << "case \"" << c.text << "\"";
  }
}

TEST(ValueForms, Size) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"10240", 10240},
      {"10M", 10485760},
      {"8mb", 8388608},
      {"8Mi", 8388608},
      {"1.5K", 1536},
      {"1b", 1},
      {"2g", 2147483648LL},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"10X", std::nullopt},
      {"1..5K", std::nullopt},
      {"-5", std::nullopt},
      {"10 M", std::nullopt},
      {"1.5", std::nullopt},
      {"9e", std::nullopt},  // 9 * 1024^6 does not fit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSize(c.text), c.want) << "case \"" << c.text << "\"";
  }
}

TEST(ValueForms, BoolAndInt) {
  for (const char* f : {"false", "FALSE", "off", "No", "0", "f", "F", ""}) {
    EXPECT_FALSE(ParseBool(f)) << "case \"" << f << "\"";
  }
  for (const char* t : {"true", "on", "yes", "1", "x", "00"}) {
    EXPECT_TRUE(ParseBool(t)) << "case \"" << t << "\"";
  }
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case ints[] = {{"8000", 8000}, {"+5", 5},           {"-5", -5},
                       {"", std::nullopt}, {"5s", std::nullopt}, {"+-5", std::nullopt},
                       {"1.0", std::nullopt}};
  for (const auto& c : ints) {
    EXPECT_EQ(ParseInt(c.text), c.want) << "case \"" << c.text << "\"";
  }
}

Value MapOf(std::initializer_list<const char*> keys) {
  Value m = Value::MakeMap();
  int i = 0;
  for (const char* k : keys) m.Set(k, Value::Text(std::to_string(i++)));
  return m;
}

TEST(KeyRule, FindKey) {
  struct Case {
    const char* name;
    Value map;
    const char* key;
    const char* long_name;
    const char* want;  // the value found, nullptr for none
  };
  const Case cases[] = {
      {"exact", MapOf({"address"}), "address", "address", "0"},
      {"capitalised", MapOf({"Address"}), "address", "address", "0"},
      {"upper", MapOf({"ADDRESS"}), "address", "address", "0"},
      {"underscore", MapOf({"add_ress"}), "address", "address", "0"},
      {"dash", MapOf({"read-timeout"}), "readTimeout", "readTimeout", "0"},
      {"exact wins over loose", MapOf({"READTIMEOUT", "readTimeout"}), "readTimeout",
       "readTimeout", "1"},
      {"first loose match", MapOf({"READ_TIMEOUT", "readtimeout"}), "readTimeout",
       "readTimeout", "0"},
      {"long name", MapOf({"max_idle_conn_count"}), "maxIdle", "MaxIdleConnCount", "0"},
      {"short exact", MapOf({"maxIdle"}), "maxIdle", "MaxIdleConnCount", "0"},
      {"short loose is not the long name", MapOf({"max_idle"}), "maxIdle",
       "MaxIdleConnCount", nullptr},
      {"other key", MapOf({"addresses"}), "address", "address", nullptr},
  };
  for (const auto& c : cases) {
    const Value* v = c.map.FindKey(c.key, c.long_name);
    if (c.want == nullptr) {
      EXPECT_EQ(v, nullptr) << c.name;
    } else {
      ASSERT_NE(v, nullptr) << c.name;
      EXPECT_EQ(v->AsText(), c.want) << c.name;
    }
  }
}

TEST(Tree, GetAndAsText) {
  Value root = Value::MakeMap();
  Value& a = root.Set("a", Value::MakeMap());
  Value& list = a.Set("b", Value::MakeList());
  list.Append(Value::Number("1"));
  list.Append(Value::Text("two \"q\"\n"));
  a.Set("flag", Value::Bool(true));

  ASSERT_NE(root.Get("a.b.1"), nullptr);
  EXPECT_EQ(root.Get("a.b.1")->AsText(), "two \"q\"\n");
  EXPECT_EQ(root.Get("a.flag")->AsText(), "true");
  for (const char* missing : {"", "a.x", "a.b.2", "a.b.x", "a.flag.y", "A.b"}) {
    EXPECT_EQ(root.Get(missing), nullptr) << "case \"" << missing << "\"";
  }
  EXPECT_EQ(root.AsText(), R"({"a":{"b":[1,"two \"q\"\n"],"flag":true}})");
  EXPECT_EQ(Value().AsText(), "");
}

}  // namespace
}  // namespace itemgate::config
