#include "core/log/text.h"

#include <gtest/gtest.h>

namespace itemgate::log {
namespace {

DateTime At(int offset_minutes) {
  DateTime t;
  t.year = 2025;
  t.month = 3;
  t.day = 9;
  t.hour = 4;
  t.minute = 5;
  t.second = 9;
  t.nanosecond = 123456789;
  t.offset_minutes = offset_minutes;
  return t;
}

TEST(LogText, DatePatterns) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"default east", DefaultTimestamp(At(480)),
       "2025-03-09T04:05:09.123+08:00"},
      {"default utc", DefaultTimestamp(At(0)), "2025-03-09T04:05:09.123Z"},
      {"default west", DefaultTimestamp(At(-330)),
       "2025-03-09T04:05:09.123-05:30"},
      {"file default", FileNameFor("{Y-m-d}.log", At(0)), "2025-03-09.log"},
      {"file compact", FileNameFor("error-{Ymd}.log", At(0)),
       "error-20250309.log"},
      {"file two groups", FileNameFor("{Y}/{m}/app-{d}.txt", At(0)),
       "2025/03/app-09.txt"},
      {"file no pattern", FileNameFor("plain.log", At(0)), "plain.log"},
      {"file open brace", FileNameFor("a{Y.log", At(0)), "a{Y.log"},
      {"other letters stay", FormatDate("Y_m_d-xyz", At(0)), "2025_03_09-x25z"},
      {"escape", FormatDate("\\Y Y", At(0)), "Y 2025"},
      {"time letters", FormatDate("H:i:s.v u G n j", At(0)),
       "04:05:09.123 123456 4 3 9"},
      {"offsets", FormatDate("O P", At(-90)), "-0130 -01:30"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(LogText, JoinRule) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"blanks between", Join("a", 1, 2.5, true), "a 1 2.5 true"},
      {"no blank after line feed", Join("a\n", "b"), "a\nb"},
      {"leading line feed dropped", Join("a\n", "\nb"), "a\nb"},
      {"leading line feed kept", Join("a", "\nb"), "a \nb"},
      {"first value untouched", Join("\na"), "\na"},
      {"error full text",
       Join("failed:",
            itemgate::Error::Wrap(itemgate::Error::New("inner"), "outer")),
       "failed: outer: inner"},
      {"std string", Join(std::string("x"), std::string_view("y")), "x y"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace itemgate::log
