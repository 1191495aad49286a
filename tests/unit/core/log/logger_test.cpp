#include "core/log/logger.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config/value.h"

namespace itemgate::log {
namespace {

namespace fs = std::filesystem;

const char kStamp[] =
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))";
const char kTrace[] = "0123456789abcdef0123456789abcdef";

// Captures the standard-output lines of a logger.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;

  void Attach(Logger& logger, bool console = false) {
    logger.SetStdoutSink({[this](std::string_view l) {
                            std::lock_guard lock(mu);
                            lines.emplace_back(l);
                          },
                          console});
  }
  std::string All() {
    std::string out;
    for (auto& l : lines) out += l;
    return out;
  }
};

void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

// Restores an environment variable when the test ends.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  explicit EnvGuard(const char* n) : name(n) {
    if (const char* v = std::getenv(n)) old = v;
  }
  ~EnvGuard() { SetEnv(name.c_str(), old ? old->c_str() : nullptr); }
};

config::Value Map(
    std::initializer_list<std::pair<const char*, config::Value>> items) {
  config::Value m = config::Value::MakeMap();
  for (auto& [k, v] : items) m.Set(k, v);
  return m;
}
config::Value T(const char* s) { return config::Value::Text(s); }

TEST(Logger, LineFormat) {
  Ctx traced;
  traced.SetTraceId(kTrace);
  traced.SetValue("user", "u1");
  traced.SetValue("shop", "s9");
  struct Case {
    const char* name;
    std::function<void(Logger&)> setup;
    const Ctx* ctx;
    Level level;
    const char* msg;
    std::string want;  // regular expression of the whole output
  };
  const std::string stamp = kStamp;
  const Case cases[] = {
      {"default info", nullptr, nullptr, kInfo, "listening",
       stamp + R"( \[INFO\] listening\n)"},
      {"plain line has no tag", nullptr, nullptr, kLevelNone, "hi",
       stamp + R"( hi\n)"},
      {"header off is the message", [](Logger& l) { l.SetHeaderPrint(false); },
       nullptr, kInfo, "route table", R"(route table\n)"},
      {"trace id in braces", [](Logger& l) { l.SetHeaderPrint(false); },
       &traced, kWarning, "x", R"(\{0123456789abcdef0123456789abcdef\} x\n)"},
      {"ctx keys after trace",
       [](Logger& l) {
         l.SetCtxKeys({"shop", "missing", "user"});
       },
       &traced, kInfo, "x",
       stamp +
           R"( \[INFO\] \{0123456789abcdef0123456789abcdef\} \{s9, u1\} x\n)"},
      {"prefix after tag", [](Logger& l) { l.SetPrefix("[srv]"); }, nullptr,
       kNotice, "x", stamp + R"( \[NOTI\] \[srv\] x\n)"},
      {"no level tag", [](Logger& l) { l.SetLevelPrint(false); }, nullptr,
       kInfo, "x", stamp + R"( x\n)"},
      {"stamp from flags",
       [](Logger& l) {
         l.SetTimeFormat("");
         l.SetFlags(8 | 16);
       },
       nullptr, kInfo, "x", R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] x\n)"},
      {"stamp from pattern", [](Logger& l) { l.SetTimeFormat("Y/m"); }, nullptr,
       kInfo, "x", R"(\d{4}/\d\d \[INFO\] x\n)"},
      {"caller file name", [](Logger& l) { l.SetFlags(40 | 4); }, nullptr,
       kInfo, "x", stamp + R"( \[INFO\] logger_test\.cpp:\d+: x\n)"},
      {"caller function", [](Logger& l) { l.SetFlags(40 | 64); }, nullptr,
       kInfo, "x", stamp + R"( \[INFO\] \[.*LineFormat_Test::TestBody\] x\n)"},
      {"empty message", [](Logger& l) { l.SetHeaderPrint(false); }, nullptr,
       kInfo, "", "\n"},
      {"no stack when off", [](Logger& l) { l.SetStackStatus(0); }, nullptr,
       kError, "bad", stamp + R"( \[ERRO\] bad\n)"},
  };
  for (const Case& c : cases) {
    Logger logger;
    Capture cap;
    cap.Attach(logger);
    if (c.setup) c.setup(logger);
    logger.Log(c.ctx, c.level, c.msg);
    EXPECT_TRUE(std::regex_match(cap.All(), std::regex(c.want)))
        << c.name << ": got \"" << cap.All() << "\"";
  }
}

// A caller that takes the logger as a parameter, as handlers do.
// (Work after the call keeps it from being a tail call.)
[[gnu::noinline]] int FailingCaller(Logger& logger) {
  logger.Error(nullptr, "bad");
  return logger.settings().level;
}

TEST(Logger, StackOnErrorLines) {
#ifdef _WIN32
  GTEST_SKIP() << "mingw builds carry no symbol names: stack frames are addresses";
#endif
  Logger logger;
  Capture cap;
  cap.Attach(logger);
  logger.SetHeaderPrint(false);
  EXPECT_EQ(FailingCaller(logger), kLevelAll);
  logger.Warning(nullptr, "meh");
  ASSERT_EQ(cap.lines.size(), 2u);
  const std::string& line = cap.lines[0];
  ASSERT_EQ(line.rfind("bad\nStack:\n1. ", 0), 0u) << line;
  // The first frame is the caller, not the logger.
  std::string first = line.substr(11, line.find('\n', 11) - 11);
  EXPECT_NE(first.find("FailingCaller"), std::string::npos) << line;
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(cap.lines[1], "meh\n");
}

TEST(Logger, LevelNames) {
  struct Case {
    const char* name;
    int set;
  };
  const Case cases[] = {
      {"all", 1008},  {"DEV", 1008},    {"develop", 1008}, {"Debug", 1008},
      {"debu", 1008}, {"info", 992},    {"noti", 960},     {"NOTICE", 960},
      {"warn", 896},  {"warning", 896}, {"prod", 896},     {"product", 896},
      {"erro", 768},  {"error", 768},   {"crit", 512},     {"critical", 512},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LevelSetByName(c.name), c.set) << c.name;
  for (const char* bad : {"verbose", "", "fatal", "panic", "16"}) {
    EXPECT_EQ(LevelSetByName(bad), std::nullopt) << bad;
  }
}

TEST(Logger, LevelFiltering) {
  Logger logger;
  Capture cap;
  cap.Attach(logger);
  logger.SetHeaderPrint(false);
  logger.SetStackStatus(0);
  ASSERT_TRUE(logger.SetLevelString("WARNING"));
  EXPECT_FALSE(logger.SetLevelString("verbose"));  // level unchanged
  logger.Debug(nullptr, "d");
  logger.Info(nullptr, "i");
  logger.Notice(nullptr, "n");
  logger.Warning(nullptr, "w");
  logger.Error(nullptr, "e");
  logger.Critical(nullptr, "c");
  logger.Print(nullptr, "p");
  EXPECT_THROW(logger.Panic(nullptr, "boom"), std::runtime_error);
  EXPECT_EQ(cap.All(), "w\ne\nc\np\nboom\n");
}

TEST(Logger, PanicCarriesMessage) {
  Logger logger;
  Capture cap;
  cap.Attach(logger);
  try {
    logger.Panic(nullptr, "slot empty");
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "slot empty");
  }
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find("[PANI] slot empty\nStack:\n"),
            std::string::npos);
}

TEST(LoggerDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(
      {
        Logger logger;
        logger.SetStdoutSink({[](std::string_view l) {
          std::fwrite(l.data(), 1, l.size(), stderr);
        }});
        logger.SetStackStatus(0);
        logger.SetLevelString("crit");  // FATA is written whatever the set
        logger.Fatal(nullptr, "cannot go on");
      },
      ::testing::ExitedWithCode(1), R"(\[FATA\] cannot go on)");
}

TEST(Logger, ColourRules) {
  EnvGuard no_color("NO_COLOR"), term("TERM");
  SetEnv("NO_COLOR", nullptr);
  SetEnv("TERM", "xterm");
  const std::string green = "\x1b[32m[INFO]\x1b[0m";
  struct Case {
    const char* name;
    bool console;
    const char* no_color;
    const char* term;
    bool disabled;
    bool want_colour;
  };
  const Case cases[] = {
      {"console", true, nullptr, "xterm", false, true},
      {"not a console", false, nullptr, "xterm", false, false},
#ifdef _WIN32
      {"NO_COLOR set", true, "1", "xterm", false, false},  // "" would remove it there
#else
      {"NO_COLOR set", true, "", "xterm", false, false},
#endif
      {"dumb terminal", true, nullptr, "dumb", false, false},
      {"disabled by setting", true, nullptr, "xterm", true, false},
  };
  for (const Case& c : cases) {
    SetEnv("NO_COLOR", c.no_color);
    SetEnv("TERM", c.term);
    Logger logger;
    Capture cap;
    cap.Attach(logger, c.console);
    if (c.disabled) {
      LoggerSettings s = logger.settings();
      s.stdout_color_disabled = true;
      logger.SetSettings(s);
    }
    logger.Info(nullptr, "x");
    bool coloured = cap.All().find(green) != std::string::npos;
    EXPECT_EQ(coloured, c.want_colour) << c.name << ": " << cap.All();
    if (!c.want_colour) {
      EXPECT_EQ(cap.All().find('\x1b'), std::string::npos) << c.name;
    }
  }
  // Each level has its own colour.
  SetEnv("NO_COLOR", nullptr);
  Logger logger;
  Capture cap;
  cap.Attach(logger, true);
  logger.SetStackStatus(0);
  logger.Warning(nullptr, "w");
  logger.Critical(nullptr, "c");
  EXPECT_NE(cap.lines[0].find("\x1b[35m[WARN]\x1b[0m w"), std::string::npos);
  EXPECT_NE(cap.lines[1].find("\x1b[91m[CRIT]\x1b[0m c"), std::string::npos);
}

TEST(Logger, VerbositySwitch) {
  Logger before;
  SetVerbose(false);
  Logger after;
  EXPECT_TRUE(before.Enabled(kDebug));
  EXPECT_FALSE(after.Enabled(kDebug));
  EXPECT_TRUE(after.Enabled(kInfo));
  EXPECT_FALSE(Process().Enabled(kDebug));
  SetVerbose(true);
  EXPECT_TRUE(Logger().Enabled(kDebug));
}

class LoggerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = fs::temp_directory_path() /
           ("itemgate-log-" +
            std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + std::to_string(n++) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_F(LoggerFiles, SettingsMapKeysAndErrors) {
  Logger logger;
  // Exact keys and loose forms of the long names.
  ASSERT_FALSE(
      logger.SetConfigWithMap(Map({{"LEVEL", T("warning")},
                                   {"header_print", T("false")},
                                   {"stdout", T("off")},
                                   {"Path", T(dir_.string().c_str())},
                                   {"file", T("app-{Ymd}.log")},
                                   {"Prefix", T("p")},
                                   {"ROTATE-SIZE", T("1k")},
                                   {"rotateCheckInterval", T("2s")}})));
  const LoggerSettings& s = logger.settings();
  EXPECT_EQ(s.level, 896);
  EXPECT_FALSE(s.header_print);
  EXPECT_FALSE(s.stdout_print);
  EXPECT_EQ(s.path, dir_.string());
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_EQ(s.file, "app-{Ymd}.log");
  EXPECT_EQ(s.prefix, "p");
  EXPECT_EQ(s.rotate_size, 1024);
  EXPECT_EQ(s.rotate_check_interval_ns, 2000000000LL);

  // "Header" is neither the exact key nor a form of HeaderPrint.
  Logger other;
  ASSERT_FALSE(other.SetConfigWithMap(
      Map({{"Header", T("false")}, {"StdoutPrint", T("0")}})));
  EXPECT_TRUE(other.settings().header_print);
  EXPECT_FALSE(other.settings().stdout_print);

  struct Case {
    const char* name;
    config::Value map;
    std::string want_prefix;
  };
  fs::path file_in_way = dir_ / "plain-file";
  std::ofstream(file_in_way) << "x";
  const Case cases[] = {
      {"bad level", Map({{"level", T("verbose")}}),
       "invalid level string: verbose"},
      {"path under a file",
       Map({{"path", T((file_in_way / "sub").string().c_str())}}),
       "Mkdir \"" + (file_in_way / "sub").string() + "\" failed in PWD \"" +
           fs::current_path().string() + "\": "},
      {"bad duration", Map({{"rotateExpire", T("soon")}}), "invalid value"},
  };
  for (const Case& c : cases) {
    Logger l;
    LoggerSettings before = l.settings();
    config::Value m = c.map;
    m.Set("prefix", T("changed"));
    itemgate::Error err = l.SetConfigWithMap(m);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.FullText().rfind(c.want_prefix, 0), 0u)
        << c.name << ": " << err.FullText();
    EXPECT_EQ(l.settings().prefix, before.prefix)
        << c.name << ": settings changed";
  }
}

TEST_F(LoggerFiles, DatedFileAppendedWithoutStdout) {
  Capture cap;
  for (int round = 0; round < 2; ++round) {  // a second logger appends
    Logger logger;
    cap.Attach(logger);
    logger.SetStdoutPrint(false);
    logger.SetHeaderPrint(false);
    ASSERT_FALSE(logger.SetPath(dir_.string()));
    logger.Info(nullptr, "line " + std::to_string(round));
  }
  EXPECT_TRUE(cap.lines.empty());
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{4}-\d\d-\d\d\.log)")))
      << names[0];
  EXPECT_EQ(FileNameFor("{Y-m-d}.log", DateTime::NowLocal()), names[0]);
  EXPECT_EQ(Read(dir_ / names[0]), "line 0\nline 1\n");
}

TEST_F(LoggerFiles, FilesHaveNoColourUnlessAsked) {
  EnvGuard no_color("NO_COLOR");
  SetEnv("NO_COLOR", nullptr);
  for (bool writer_colour : {false, true}) {
    Logger logger;
    Capture cap;
    cap.Attach(logger, true);
    LoggerSettings s = logger.settings();
    s.path = dir_.string();
    s.file = writer_colour ? "c.log" : "plain.log";
    s.writer_color_enable = writer_colour;
    logger.SetSettings(s);
    logger.Info(nullptr, "x");
    EXPECT_NE(cap.All().find('\x1b'), std::string::npos);
    bool coloured = Read(dir_ / s.file).find("\x1b[32m[INFO]\x1b[0m x") !=
                    std::string::npos;
    EXPECT_EQ(coloured, writer_colour) << Read(dir_ / s.file);
  }
}

// Lines written at once from many threads and loggers stay whole; the
// background writer keeps each thread's lines in order.
TEST_F(LoggerFiles, ConcurrentWritersKeepLinesWhole) {
  constexpr int kThreads = 8, kLines = 200;
  Logger sync_a, sync_b, async;
  for (Logger* l : {&sync_a, &sync_b, &async}) {
    l->SetStdoutPrint(false);
    l->SetHeaderPrint(false);
    l->SetFile("all.log");
    ASSERT_FALSE(l->SetPath(dir_.string()));
  }
  async.SetFlags(40 | 1);
  std::string filler(300, 'x');  // long lines make torn writes visible
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Logger& l = t % 3 == 0 ? sync_a : t % 3 == 1 ? sync_b : async;
      for (int i = 0; i < kLines; ++i) l.Info(nullptr, Join(t, i, filler));
    });
  }
  for (auto& th : threads) th.join();
  async.Flush();
  std::istringstream in(Read(dir_ / "all.log"));
  std::regex whole(R"((\d+) (\d+) x{300})");
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole))
        << "torn line: " << line.substr(0, 80);
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LoggerFiles, RotatesBySizeCompressesAndKeepsLimit) {
  Logger logger;
  ASSERT_FALSE(logger.SetConfigWithMap(Map({{"path", T(dir_.string().c_str())},
                                            {"file", T("app.log")},
                                            {"stdout", T("false")},
                                            {"header", T("false")},
                                            {"rotateSize", T("1000")},
                                            {"rotateBackupLimit", T("2")},
                                            {"rotateBackupCompress", T("6")},
                                            {"rotateCheckInterval", T("0")}})));
  constexpr int kLines = 60;
  for (int i = 0; i < kLines; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%03d", i);
    logger.Info(
        nullptr,
        Join(number, std::string(94, 'y')));  // 99 bytes with its line feed
  }
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  std::regex backup(R"(app\.\d{20}\.log\.gz)");
  EXPECT_TRUE(std::regex_match(names[0], backup)) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], backup)) << names[1];
  EXPECT_EQ(names[2], "app.log");

  // Newest backup then current file: the last lines, whole and in order.
  std::string content;
  for (const std::string& gz : {names[0], names[1]}) {
    gzFile f = gzopen((dir_ / gz).string().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    int n = gzread(f, buf, sizeof buf);
    gzclose(f);
    ASSERT_GT(n, 0);
    EXPECT_LE(n, 1000);
    content.append(buf, n);
  }
  std::string current = Read(dir_ / "app.log");
  EXPECT_LE(current.size(), 1000u);
  content += current;
  std::istringstream in(content);
  int expect = -1;
  for (std::string line; std::getline(in, line);) {
    ASSERT_EQ(line.size(), 98u) << line;
    int i = std::stoi(line.substr(0, 3));
    if (expect >= 0) {
      EXPECT_EQ(i, expect);
    }
    expect = i + 1;
  }
  EXPECT_EQ(expect, kLines);
}

TEST_F(LoggerFiles, OldFilesExpireIntoBackups) {
  fs::create_directories(dir_);
  fs::path old = dir_ / "2020-01-01.log";
  std::ofstream(old) << "old\n";
  fs::last_write_time(
      old, fs::file_time_type::clock::now() - std::chrono::hours(48));
  std::ofstream(dir_ / "notes.txt") << "not ours\n";
  Logger logger;
  ASSERT_FALSE(
      logger.SetConfigWithMap(Map({{"path", T(dir_.string().c_str())},
                                   {"stdout", T("false")},
                                   {"rotateExpire", T("1d")},
                                   {"rotateBackupCompress", T("1")}})));
  logger.Info(nullptr, "today");
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_TRUE(
      std::regex_match(names[0], std::regex(R"(2020-01-01\.\d{20}\.log\.gz)")))
      << names[0];
  EXPECT_EQ(names[1], FileNameFor("{Y-m-d}.log", DateTime::NowLocal()));
  EXPECT_EQ(names[2], "notes.txt");
}

// A log directory that vanishes at run time costs lines, never the process.
TEST_F(LoggerFiles, UnwritablePathDropsLines) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows does not let a file that is held open be removed";
#endif
  Logger logger;
  logger.SetStdoutPrint(false);
  logger.SetHeaderPrint(false);
  logger.SetFile("x.log");
  ASSERT_FALSE(logger.SetPath(dir_.string()));
  logger.Info(nullptr, "one");
  fs::remove_all(dir_);
  std::ofstream(dir_) << "a file where the directory was";
  logger.Info(nullptr, "lost");
  fs::remove(dir_);
  logger.Info(nullptr, "three");
  EXPECT_EQ(Read(dir_ / "x.log"), "three\n");
}

}  // namespace
}  // namespace itemgate::log
