// The console and log lines shown in README.md and docs/*.md have the form
// the loggers write: the default time stamp, the level tag, the trace
// identity.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log/text.h"

namespace itemgate::log {
namespace {

// README.md, then the reference pages under docs/ in name order.
std::vector<std::filesystem::path> Documents() {
  const std::filesystem::path readme(ITEMGATE_README);
  std::vector<std::filesystem::path> docs;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(readme.parent_path() / "docs", ec)) {
    if (e.path().extension() == ".md") docs.push_back(e.path());
  }
  std::sort(docs.begin(), docs.end());
  docs.insert(docs.begin(), readme);
  return docs;
}

TEST(ReadmeLines, ExamplesAreLinesTheLoggersWrite) {
  {
    std::ifstream in(ITEMGATE_README);
#ifdef _WIN32
    if (!in) GTEST_SKIP() << "the source tree is not reachable from here";
#endif
    ASSERT_TRUE(in) << ITEMGATE_README;
  }
  // Loose enough to catch a stamp in another form; the check below then
  // compares it with the default stamp of the same time.
  const std::regex stamp(
      R"(^(\d{4})-(\d\d)-(\d\d)[T ](\d\d):(\d\d):(\d\d)\.(\d{3}) ?(Z|([+-])(\d\d):(\d\d))?)");
  const std::regex after(
      R"(^ (\[(DEBU|INFO|NOTI|WARN|ERRO|CRIT|PANI|FATA)\] )?(\{[0-9a-f]{32}\} )?\S.*$)");
  int lines = 0;
  for (const auto& path : Documents()) {
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    const std::string name = path.filename().string();
    bool in_block = false;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      if (line.rfind("```", 0) == 0) {
        in_block = !in_block;
        continue;
      }
      std::smatch m;
      if (!in_block || !std::regex_search(line, m, stamp)) continue;
      ++lines;
      DateTime t;
      t.year = std::stoi(m[1]);
      t.month = std::stoi(m[2]);
      t.day = std::stoi(m[3]);
      t.hour = std::stoi(m[4]);
      t.minute = std::stoi(m[5]);
      t.second = std::stoi(m[6]);
      t.nanosecond = std::stoi(m[7]) * 1'000'000;
      if (m[9].matched) {
        t.offset_minutes =
            (m[9] == "-" ? -1 : 1) * (std::stoi(m[10]) * 60 + std::stoi(m[11]));
      }
      const std::string want = DefaultTimestamp(t);
      EXPECT_EQ(m[0].str(), want) << name << ":" << number << ": " << line;
      EXPECT_TRUE(std::regex_match(line.substr(m[0].length()), after))
          << name << ":" << number << ": " << line;
    }
  }
  EXPECT_GT(lines, 0) << "no example lines found";
}

}  // namespace
}  // namespace itemgate::log
