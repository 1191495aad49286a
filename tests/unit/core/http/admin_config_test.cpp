// The admin section: found in every file format by the section rule, keys
// in their loose forms, value forms, defaults and errors.
#include "core/http/admin_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/config/file_reader.h"

namespace itemgate::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Applied {
  Error error;
  AdminSettings settings;
};

Applied ApplyFile(const std::string& name, const std::string& content) {
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() /
                 ("itemgate-admin-config-" + std::to_string(rd()));
  fs::create_directories(dir);
  if (!name.empty()) std::ofstream(dir / name, std::ios::binary) << content;
  config::FileReader reader("config", {dir.string()});
  Applied a;
  a.error = ApplyAdminConfig(reader, a.settings);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return a;
}

TEST(AdminConfig, EveryFormatAndKeyForm) {
  struct Case {
    std::string name, file, content;
    std::string address;
    std::chrono::nanoseconds ready_timeout, cache;
  };
  const std::vector<Case> cases = {
      {"toml", "config.toml",
       "[admin]\naddress = \"127.0.0.1:9090\"\nreadyTimeout = "
       "\"500ms\"\nreadyCacheTime = \"3s\"\n",
       "127.0.0.1:9090", 500ms, 3s},
      {"yaml, capitalised section and keys", "config.yaml",
       "Admin:\n  Address: 9090\n  READY_TIMEOUT: 1s\n", ":9090", 1s, 1s},
      {"json", "config.json",
       R"({"admin":{"address":":9091","ready-cache-time":"250ms"}})", ":9091",
       2s, 250ms},
      {"ini", "config.ini", "[admin]\naddress = :9092\nreadytimeout = 4s\n",
       ":9092", 4s, 1s},
      {"xml", "config.xml",
       "<config><admin><address>:9093</address></admin></config>", ":9093", 2s,
       1s},
      {"properties", "config.properties",
       "admin.address=:9094\nadmin.readyTimeout=1m\n", ":9094", 60s, 1s},
      {"default sub-section wins", "config.toml",
       "[admin]\naddress = \":1\"\n[admin.default]\naddress = \":2\"\n", ":2",
       2s, 1s},
      {"plain number is nanoseconds", "config.toml",
       "[admin]\nreadyTimeout = 30\n", "", 30ns, 1s},
      {"no section", "config.toml", "[server]\naddress = \":8000\"\n", "", 2s,
       1s},
      {"no file", "", "", "", 2s, 1s},
  };
  for (const Case& c : cases) {
    Applied a = ApplyFile(c.file, c.content);
    EXPECT_FALSE(a.error) << c.name << ": " << a.error.FullText();
    EXPECT_EQ(a.settings.address, c.address) << c.name;
    EXPECT_EQ(a.settings.ready_timeout, c.ready_timeout) << c.name;
    EXPECT_EQ(a.settings.ready_cache_time, c.cache) << c.name;
  }
}

TEST(AdminConfig, UnreadableValuesFailTheStart) {
  Applied a = ApplyFile("config.toml",
                        "[admin]\naddress = \":9\"\nreadyTimeout = \"soon\"\n");
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.FullText(),
            "invalid value \"soon\" for admin setting \"readyTimeout\": "
            "expected a duration "
            "such as 2s, 500ms or 1m30s");
  Applied b = ApplyFile("config.toml", "[admin]\naddress = [1, 2]\n");
  EXPECT_TRUE(b.error);
}

}  // namespace
}  // namespace itemgate::http
