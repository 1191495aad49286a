// File lookup, the not-found texts, reading, caching and the change watch.
#include "core/config/file_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#ifdef _WIN32
#include <windows.h>
#endif

namespace itemgate::config {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed after.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
      path_ = fs::temp_directory_path() / ("itemgate-config-" + std::to_string(rd()));
      if (fs::create_directory(path_)) return;
    }
    ADD_FAILURE() << "no temporary directory";
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Path(const std::string& rel = "") const {
    // With the system's separators, as the reader writes found paths.
    return rel.empty() ? path_.string() : (path_ / fs::path(rel).make_preferred()).string();
  }
  // Writes a file (parents made); a name ending in "/" makes a directory.
  void Write(const std::string& rel, const std::string& content = "a: 1\n") const {
    const fs::path p = path_ / rel;
    if (rel.back() == '/') {
      fs::create_directories(p);
      return;
    }
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }

 private:
  fs::path path_;
};

TEST(Lookup, FindsTheRightFile) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // under the temp dir; "wd/" and "exe/" are the dirs
    std::string config_name;         // "@" is replaced by the temp dir
    const char* want;                // relative to the temp dir
  };
  const Case cases[] = {
      {"toml in a later dir beats yaml in the first", {"wd/config.yaml", "exe/config.toml"},
       "config", "exe/config.toml"},
      {"config sub-folder", {"wd/config/config.yaml"}, "config", "wd/config/config.yaml"},
      {"manifest/config under the second dir", {"exe/manifest/config/config.yaml"}, "config",
       "exe/manifest/config/config.yaml"},
      {"first dir wins for one extension", {"wd/config.yaml", "exe/config.yaml"}, "config",
       "wd/config.yaml"},
      {"directory itself before its sub-folders",
       {"wd/config/config.toml", "wd/config.toml"}, "config", "wd/config.toml"},
      {"a directory of that name does not count", {"wd/config.toml/", "exe/config.toml"},
       "config", "exe/config.toml"},
      {"the bare name before any extension", {"wd/config.toml", "exe/config"}, "config",
       "exe/config"},
      {"yml after yaml", {"wd/config.yml", "exe/config.yaml"}, "config", "exe/config.yaml"},
      {"properties last", {"wd/config.properties", "exe/config.xml"}, "config",
       "exe/config.xml"},
      {"name with extension", {"exe/config/app.yaml", "wd/app.yaml.toml"}, "app.yaml",
       "exe/config/app.yaml"},
      {"other name", {"wd/config.toml", "wd/app.json"}, "app", "wd/app.json"},
      {"explicit path outside the dirs", {"elsewhere/my.conf"}, "@/elsewhere/my.conf",
       "elsewhere/my.conf"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    tmp.Write("wd/");
    tmp.Write("exe/");
    for (const auto& f : c.files) tmp.Write(f);
    std::string name = c.config_name;
    if (name[0] == '@') name = tmp.Path() + name.substr(1);
    Result<std::string> found = FindConfigFile(name, {tmp.Path("wd"), tmp.Path("exe")});
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().FullText();
    EXPECT_EQ(*found, tmp.Path(c.want)) << c.name;
  }
}

TEST(Lookup, NotFoundTexts) {
  TempDir tmp;
  tmp.Write("wd/");
  tmp.Write("exe/");
  const std::string wd = tmp.Path("wd"), exe = tmp.Path("exe");
  // Joined with the system's separator ("/" here, "\\" on Windows).
  const auto in = [](const std::string& dir, const char* sub) {
    return (fs::path(dir) / fs::path(sub).make_preferred()).string();
  };
  const std::string places = "\n1. " + wd + "\n2. " + in(wd, "config") + "\n3. " +
                             in(wd, "manifest/config") + "\n4. " + exe + "\n5. " +
                             in(exe, "config") + "\n6. " + in(exe, "manifest/config");
  struct Case {
    std::string name;
    std::vector<std::string> dirs;
    std::string want;
  };
  const Case cases[] = {
      {"config", {wd, exe},
       "possible config files \"config\" or \"config.toml/yaml/yml/json/ini/xml/properties\" "
       "not found in resource manager or following system searching paths:" + places},
      {"app.yaml", {wd, exe},
       "specified config file \"app.yaml\" not found in resource manager or following system "
       "searching paths:" + places},
      {"config", {}, "cannot find config file \"config\" with no filePath configured"},
  };
  for (const auto& c : cases) {
    Result<std::string> found = FindConfigFile(c.name, c.dirs);
    ASSERT_FALSE(found.ok()) << c.name;
    EXPECT_EQ(found.error().FullText(), c.want);
    FileReader reader(c.name, c.dirs);
    EXPECT_FALSE(reader.Available());
    EXPECT_EQ(reader.FilePath(), "");
    Result<std::shared_ptr<const Value>> data = reader.Data();
    ASSERT_FALSE(data.ok());
    EXPECT_EQ(data.error().FullText(), c.want);
  }
}

TEST(Lookup, SearchDirectories) {
  TempDir tmp;
  tmp.Write("a/");
  tmp.Write("b/");
  tmp.Write("file", "x");
  // Missing directories, files and repeats (by any spelling) are dropped.
  EXPECT_EQ(UniqueExistingDirs({tmp.Path("a"), tmp.Path("missing"), tmp.Path("file"),
                                tmp.Path("b") + "/", tmp.Path("a") + "/../a", tmp.Path("b")}),
            (std::vector<std::string>{tmp.Path("a"), tmp.Path("b")}));

  // The working directory, the source tree (a test binary runs inside its
  // build tree), the executable's directory; each once.
#ifdef _WIN32
  wchar_t exe[MAX_PATH] = {};
  const fs::path exe_dir = fs::path(exe, exe + GetModuleFileNameW(nullptr, exe, MAX_PATH)).parent_path();
#else
  const fs::path exe_dir = fs::canonical("/proc/self/exe").parent_path();
#endif
  std::vector<std::string> want;
  for (const fs::path& p : {fs::current_path(), fs::path(ITEMGATE_SOURCE_DIR), exe_dir}) {
    bool seen = false;
    for (const auto& w : want) seen = seen || fs::equivalent(w, p);
    if (!seen) want.push_back(p.lexically_normal().string());
  }
  EXPECT_EQ(DefaultSearchDirs(), want);
}

TEST(Overrides, DirectoryErrors) {
  TempDir tmp;
  tmp.Write("file", "x");
  struct Case {
    std::string dir;
    std::string want;
  };
  const Case cases[] = {
      {tmp.Path("missing"),
       "configuration directory path \"" + tmp.Path("missing") + "\" does not exist"},
      {tmp.Path("file"),
       "SetPath failed: path \"" + tmp.Path("file") + "\" should be directory type"},
  };
  for (const auto& c : cases) {
    Error e = SetOverrides("", c.dir);
    EXPECT_EQ(e.FullText(), c.want);
  }
}

TEST(Reader, ReadsCachesAndSeesChanges) {
  TempDir tmp;
  tmp.Write("config.yaml", "server:\n  address: \":8000\"\n");
  FileReader reader("config", {tmp.Path()});
  ASSERT_TRUE(reader.Available());
  EXPECT_EQ(reader.FilePath(), tmp.Path("config.yaml"));

  auto first = reader.Data();
  ASSERT_TRUE(first.ok()) << first.error().FullText();
  auto again = reader.Data();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(first->get(), again->get()) << "parsed once while unchanged";

  auto addr = reader.Get("server.address");
  ASSERT_TRUE(addr.ok());
  ASSERT_NE(*addr, nullptr);
  EXPECT_EQ((*addr)->AsText(), ":8000");
  auto none = reader.Get("server.nothing");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  auto empty_path = reader.Get("");
  ASSERT_TRUE(empty_path.ok());
  EXPECT_EQ(*empty_path, nullptr);

  // Same size, same second: only a watch sees this.
  tmp.Write("config.yaml", "server:\n  address: \":9000\"\n");
  auto changed = reader.Get("server.address");
  ASSERT_TRUE(changed.ok());
  ASSERT_NE(*changed, nullptr);
  EXPECT_EQ((*changed)->AsText(), ":9000");
  EXPECT_EQ((*addr)->AsText(), ":8000") << "a tree handed out stays as it was";

  // Removed: the next read finds another file or none.
  fs::remove(tmp.Path("config.yaml"));
  tmp.Write("config/config.json", R"({"server": {"address": ":7000"}})");
  auto moved = reader.Get("server.address");
  ASSERT_TRUE(moved.ok()) << moved.error().FullText();
  EXPECT_EQ((*moved)->AsText(), ":7000");
  fs::remove(tmp.Path("config/config.json"));
  EXPECT_FALSE(reader.Data().ok());
}

TEST(Reader, ParseFailureNamesTheFile) {
  TempDir tmp;
  tmp.Write("config.yaml", "a: [1, 2\nb: c\n");
  tmp.Write("other.conf", "just words\n");
  struct Case {
    const char* name;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"config", "load config file \"" + tmp.Path("config.yaml") + "\" failed: line "},
      {"other.conf", "load config file \"" + tmp.Path("other.conf") +
                         "\" failed: unable auto check the data format type"},
  };
  for (const auto& c : cases) {
    FileReader reader(c.name, {tmp.Path()});
    EXPECT_TRUE(reader.Available()) << c.name;
    auto data = reader.Data();
    ASSERT_FALSE(data.ok()) << c.name;
    EXPECT_EQ(data.error().FullText().rfind(c.want_prefix, 0), 0u)
        << c.name << ": " << data.error().FullText();
  }
}

}  // namespace
}  // namespace itemgate::config
