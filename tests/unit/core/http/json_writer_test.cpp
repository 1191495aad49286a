#include "core/http/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace itemgate::http {
namespace {

// The text written, or the error's text after "error: ".
std::string Text(const JsonValue& v) {
  Result<std::string> text = WriteJson(v);
  return text ? *text : "error: " + text.error().FullText();
}

JsonValue MapOf(std::initializer_list<std::pair<const char*, JsonValue>> m) {
  JsonValue v = JsonValue::Map();
  for (const auto& [k, e] : m) v.Add(k, e);
  return v;
}

TEST(JsonWriter, WritesValues) {
  JsonValue record = JsonValue::Record();
  record.Add("code", JsonValue::Int(0));
  record.Add("message", JsonValue::Str("OK"));
  record.Add("data", JsonValue());
  JsonValue list = JsonValue::List();
  list.Push(JsonValue::NumberText("12.50"));
  list.Push(JsonValue::Bool(false));
  list.Push(JsonValue::List());
  list.Push(JsonValue::Record());

  struct Case {
    const char* name;
    JsonValue value;
    std::string want;
  };
  const Case cases[] = {
      {"null", JsonValue(), "null"},
      {"true", JsonValue::Bool(true), "true"},
      {"negative int", JsonValue::Int(-9223372036854775807LL - 1),
       "-9223372036854775808"},
      {"number text as sent", JsonValue::NumberText("1e3"), "1e3"},
      {"map keys in byte order",
       MapOf({{"message", JsonValue::Str("OK")},
              {"code", JsonValue::Int(200)},
              {"data", JsonValue()},
              {"Zeta", JsonValue::Int(1)}}),
       R"({"Zeta":1,"code":200,"data":null,"message":"OK"})"},
      {"record in added order", record,
       R"({"code":0,"message":"OK","data":null})"},
      {"nested list", list, R"([12.50,false,[],{}])"},
      {"empty map", JsonValue::Map(), "{}"},
      {"escapes", JsonValue::Str("\"\\\n\r\t\b\f\x01\x1f\x7f/"),
       R"("\"\\\n\r\t\b\f\u0001\u001f)"
       "\x7f"
       R"(/")"},
      {"html characters", JsonValue::Str("a<b>&c"),
       R"("a\u003cb\u003e\u0026c")"},
      {"line and paragraph separators",
       JsonValue::Str("\xE2\x80\xA8x\xE2\x80\xA9"), R"("\u2028x\u2029")"},
      {"chinese unescaped", JsonValue::Str("商品条码已经存在！"),
       "\"商品条码已经存在！\""},
      {"four-byte character", JsonValue::Str("\xF0\x9F\x98\x80"),
       "\"\xF0\x9F\x98\x80\""},
      {"invalid byte", JsonValue::Str("a\xFFz"), R"("a\ufffdz")"},
      {"overlong form", JsonValue::Str("\xC0\xAF"), R"("\ufffd\ufffd")"},
      {"surrogate", JsonValue::Str("\xED\xA0\x80"), R"("\ufffd\ufffd\ufffd")"},
      {"truncated at end", JsonValue::Str("x\xE5\x95"), R"("x\ufffd\ufffd")"},
      {"above U+10FFFF", JsonValue::Str("\xF4\x90\x80\x80"),
       R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"escaped key", MapOf({{"<k>", JsonValue::Int(1)}}),
       R"({"\u003ck\u003e":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.value), c.want) << c.name;
  }
}

TEST(JsonWriter, WritesDoublesShortestWithExponentOnlyAtTheEnds) {
  struct Case {
    double value;
    std::string want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.2345678e-7, "-1.2345678e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(JsonValue::Double(c.value)), c.want) << c.want;
  }
}

TEST(JsonWriter, NonFiniteDoublesCannotBeWritten) {
  JsonValue list = JsonValue::List();
  list.Push(JsonValue::Int(1));
  list.Push(JsonValue::Double(std::numeric_limits<double>::quiet_NaN()));
  struct Case {
    const char* name;
    JsonValue value;
    std::string want;
  };
  const Case cases[] = {
      {"NaN inside a list", list, "error: JSON cannot represent NaN"},
      {"minus infinity", JsonValue::Double(-INFINITY),
       "error: JSON cannot represent -Inf"},
      {"infinity as a member after others",
       MapOf({{"a", JsonValue::Str("x")}, {"b", JsonValue::Double(INFINITY)}}),
       "error: JSON cannot represent +Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.value), c.want) << c.name;
    // A failed append leaves what was there before.
    std::string out = "kept";
    EXPECT_TRUE(AppendJson(out, c.value)) << c.name;
    EXPECT_EQ(out, "kept") << c.name;
  }
}

}  // namespace
}  // namespace itemgate::http
