// The server section: lookup, key rules, value forms, normalisation and the
// server logger.
#include "core/http/server_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>

#include "core/config/file_reader.h"
#include "core/log/logger.h"

namespace itemgate::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
      path_ = fs::temp_directory_path() / ("itemgate-server-config-" + std::to_string(rd()));
      if (fs::create_directory(path_)) return;
    }
    ADD_FAILURE() << "no temporary directory";
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Path(const std::string& rel = "") const {
    return rel.empty() ? path_.string() : (path_ / rel).string();
  }
  void Write(const std::string& rel, const std::string& content) const {
    std::ofstream(path_ / rel, std::ios::binary | std::ios::trunc) << content;
  }

 private:
  fs::path path_;
};

struct Applied {
  Error error;
  ServerSettings settings;
  std::unique_ptr<log::Logger> logger;
};

// Applies `file_content` written as `file_name` (nothing written when empty).
Applied ApplyFile(const TempDir& tmp, const std::string& file_name,
                  const std::string& file_content) {
  if (!file_name.empty()) tmp.Write(file_name, file_content);
  config::FileReader reader("config", {tmp.Path()});
  Applied a;
  a.logger = std::make_unique<log::Logger>();
  a.error = ApplyServerConfig(reader, a.settings, *a.logger);
  return a;
}

TEST(ServerConfig, Settings) {
  struct Case {
    const char* name;
    const char* yaml;  // nullptr: no configuration file
    std::function<void(const ServerSettings&)> check;
  };
  const Case cases[] = {
      {"no file keeps the defaults", nullptr,
       [](const ServerSettings& s) {
         EXPECT_EQ(s.address, ":0");
         EXPECT_EQ(s.read_timeout, 60s);
         EXPECT_EQ(s.client_max_body_size, 8 * 1024 * 1024);
         EXPECT_EQ(s.name, "default");
       }},
      {"bare port", "server:\n  address: 8000\n",
       [](const ServerSettings& s) { EXPECT_EQ(s.address, ":8000"); }},
      {"empty address", "server:\n  address: \"\"\n",
       [](const ServerSettings& s) { EXPECT_EQ(s.address, ":80"); }},
      {"several addresses", "server:\n  address: \"8000, 127.0.0.1:8001\"\n",
       [](const ServerSettings& s) {
         EXPECT_EQ(s.address, ":8000,127.0.0.1:8001");
       }},
      {"default sub-section wins",
       "server:\n  address: \":8002\"\n  default:\n    address: \":8001\"\n",
       [](const ServerSettings& s) { EXPECT_EQ(s.address, ":8001"); }},
      {"empty default sub-section",
       "server:\n  address: \":8002\"\n  default: {}\n",
       [](const ServerSettings& s) { EXPECT_EQ(s.address, ":8002"); }},
      {"capital section, capital key", "Server:\n  Address: \":8003\"\n",
       [](const ServerSettings& s) { EXPECT_EQ(s.address, ":8003"); }},
      {"upper key", "server:\n  ADDRESS: \":8004\"\n",
       [](const ServerSettings& s) { EXPECT_EQ(s.address, ":8004"); }},
      {"key with underscore", "server:\n  add_ress: \":8005\"\n",
       [](const ServerSettings& s) { EXPECT_EQ(s.address, ":8005"); }},
      {"httpserver when no server", "httpServer:\n  address: \":8006\"\n",
       [](const ServerSettings& s) { EXPECT_EQ(s.address, ":8006"); }},
      {"server before httpserver",
       "httpserver:\n  address: \":1\"\nserver:\n  address: \":2\"\n",
       [](const ServerSettings& s) { EXPECT_EQ(s.address, ":2"); }},
      {"bare duration is nanoseconds", "server:\n  readTimeout: 30\n",
       [](const ServerSettings& s) { EXPECT_EQ(s.read_timeout, 30ns); }},
      {"duration forms",
       "server:\n  readTimeout: 30s\n  write-timeout: 1m30s\n  IDLE_TIMEOUT: "
       "1d12h\n",
       [](const ServerSettings& s) {
         EXPECT_EQ(s.read_timeout, 30s);
         EXPECT_EQ(s.write_timeout, 90s);
         EXPECT_EQ(s.idle_timeout, 36h);
       }},
      {"sizes",
       "server:\n  clientMaxBodySize: 10M\n  maxHeaderBytes: 8k\n  "
       "formParsingMemory: 2048\n"
       "  bodyMemoryBudget: 64M\n  bodyMemoryWait: 500ms\n",
       [](const ServerSettings& s) {
         EXPECT_EQ(s.client_max_body_size, 10485760);
         EXPECT_EQ(s.body_memory_budget, 64 << 20);
         EXPECT_EQ(s.body_memory_wait, 500ms);
         EXPECT_EQ(s.max_header_bytes, 8192);
         EXPECT_EQ(s.form_parsing_memory, 2048);
       }},
      {"booleans and texts",
       "server:\n  keepAlive: off\n  logStdout: \"no\"\n  accessLogEnabled: 1\n"
       "  serverAgent: \"\"\n  errorLogPattern: e-{Ymd}.log\n  "
       "gracefulShutdownTimeout: 10\n"
       "  dumpRouterMap:\n  openapiPath: /api.json\n  name: shop\n",
       [](const ServerSettings& s) {
         EXPECT_FALSE(s.keep_alive);
         EXPECT_FALSE(s.log_stdout);
         EXPECT_TRUE(s.access_log_enabled);
         EXPECT_EQ(s.server_agent, "");
         EXPECT_EQ(s.error_log_pattern, "e-{Ymd}.log");
         EXPECT_EQ(s.graceful_shutdown_timeout_s, 10);
         EXPECT_FALSE(s.dump_router_map);  // the empty value is false
         EXPECT_EQ(s.openapi_path, "/api.json");
         EXPECT_EQ(s.name, "shop");
       }},
      {"empty name", "server:\n  name: \"\"\n",
       [](const ServerSettings& s) { EXPECT_EQ(s.name, "default"); }},
      {"unknown keys ignored",
       "server:\n  rewrites: {a: b}\n  address: \":9\"\n",
       [](const ServerSettings& s) { EXPECT_EQ(s.address, ":9"); }},
      {"tls on httpsAddr",
       "server:\n  address: 8000\n  httpsAddr: 8443\n  httpsCertPath: c.pem\n"
       "  httpsKeyPath: k.pem\n",
       [](const ServerSettings& s) {
         EXPECT_EQ(s.address, ":8000");
         EXPECT_EQ(s.https_addr, ":8443");
       }},
      {"tls takes address over",
       "server:\n  address: 8000\n  httpsCertPath: c.pem\n  httpsKeyPath: "
       "k.pem\n",
       [](const ServerSettings& s) {
         EXPECT_EQ(s.address, "");
         EXPECT_EQ(s.https_addr, ":8000");
       }},
      {"tls on 443",
       "server:\n  address: \"\"\n  httpsCertPath: c.pem\n  httpsKeyPath: "
       "k.pem\n",
       [](const ServerSettings& s) {
         EXPECT_EQ(s.address, "");
         EXPECT_EQ(s.https_addr, ":443");
       }},
      {"no tls without the key",
       "server:\n  address: 8000\n  httpsAddr: 8443\n  httpsCertPath: c.pem\n",
       [](const ServerSettings& s) {
         EXPECT_EQ(s.address, ":8000");
         EXPECT_EQ(s.https_addr, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Applied a = ApplyFile(tmp, c.yaml ? "config.yaml" : "", c.yaml ? c.yaml : "");
    ASSERT_TRUE(a.error.ok()) << a.error.FullText();
    c.check(a.settings);
  }
}

TEST(ServerConfig, FailsTheStart) {
  struct Case {
    const char* name;
    const char* file;
    const char* content;
    std::string want;  // the error text begins so
  };
  const Case cases[] = {
      {"bad duration", "config.yaml", "server:\n  readTimeout: soon\n",
       "invalid value \"soon\" for server setting \"readTimeout\""},
      {"empty duration", "config.yaml", "server:\n  idleTimeout: \"\"\n",
       "invalid value \"\" for server setting \"idleTimeout\""},
      {"bad size", "config.yaml", "server:\n  clientMaxBodySize: 10X\n",
       "invalid value \"10X\" for server setting \"clientMaxBodySize\""},
      {"bad integer", "config.yaml", "server:\n  gracefulShutdownTimeout: 5s\n",
       "invalid value \"5s\" for server setting \"gracefulShutdownTimeout\""},
      {"section for a value", "config.yaml", "server:\n  keepAlive: {a: 1}\n",
       "invalid value \"{\"a\":1}\" for server setting \"keepAlive\""},
      {"bad level in the logger section", "config.yaml",
       "server:\n  logger:\n    level: verbose\n", "invalid level string: verbose"},
      {"bad level in the default logger section", "config.toml",
       "[server.default.logger]\nlevel = \"verbose\"\n", "invalid level string: verbose"},
      {"unparsable file", "config.yaml", "server: [1, 2\n", "load config file \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Applied a = ApplyFile(tmp, c.file, c.content);
    ASSERT_FALSE(a.error.ok());
    EXPECT_EQ(a.error.FullText().rfind(c.want, 0), 0u) << a.error.FullText();
  }
}

TEST(ServerConfig, ServerLogger) {
  const int before = log::Logger().settings().level;
  struct Case {
    const char* name;
    const char* yaml;
    int want_level;
  };
  const Case cases[] = {
      {"logger section", "server:\n  logger:\n    level: warning\n", 896},
      {"default logger section before the section's own",
       "server:\n  default:\n    logger:\n      level: error\n  logger:\n    level: warning\n",
       768},
      {"logger inside the default sub-section's settings",
       "server:\n  default:\n    address: \":1\"\n    Logger:\n      level: crit\n", 512},
      {"logLevel", "server:\n  logLevel: error\n", 768},
      {"logger section after logLevel", "server:\n  logLevel: error\n  logger:\n    level: info\n",
       992},
      {"logLevel that is no level", "server:\n  logLevel: loud\n", before},
      {"top-level logger changes nothing", "logger:\n  level: error\nserver:\n  address: 1\n",
       before},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Applied a = ApplyFile(tmp, "config.yaml", c.yaml);
    ASSERT_TRUE(a.error.ok()) << a.error.FullText();
    EXPECT_EQ(a.logger->settings().level, c.want_level);
  }
}

TEST(ServerConfig, LogPath) {
  TempDir tmp;
  const std::string dir = tmp.Path("logs/server");
  Applied a = ApplyFile(tmp, "config.yaml", "server:\n  logPath: \"" + dir + "\"\n");
  ASSERT_TRUE(a.error.ok()) << a.error.FullText();
  EXPECT_EQ(a.settings.log_path, dir);
  EXPECT_EQ(a.logger->settings().path, dir);
  EXPECT_TRUE(fs::is_directory(dir));

  tmp.Write("plain-file", "x");
  Applied bad = ApplyFile(tmp, "config.yaml",
                          "server:\n  logPath: \"" + tmp.Path("plain-file/sub") + "\"\n");
  ASSERT_FALSE(bad.error.ok());
  EXPECT_EQ(bad.error.FullText().rfind("Mkdir \"" + tmp.Path("plain-file/sub") + "\" failed", 0),
            0u)
      << bad.error.FullText();
}

// Every key the sample files show, uncommented, gives the defaults.
TEST(ServerConfig, SampleFilesShowTheDefaults) {
  struct Case {
    const char* file;
    const char* key_line;  // a commented key line; group 1 kept, group 2 dropped
  };
  const Case cases[] = {
      {"config.example.yaml", R"(^(\s*)# (\w+: .*)$)"},
      {"config.example.toml", R"(^()# (\w+ = .*)$)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::ifstream in(fs::path(ITEMGATE_SOURCE_DIR) / "config" / c.file);
    ASSERT_TRUE(in) << "sample file missing";
    const std::regex key_line(c.key_line);
    std::string line, content;
    int uncommented = 0;
    while (std::getline(in, line)) {
      if (line.find("database") != std::string::npos) break;  // another owner's section
      std::smatch m;
      if (line.find("...") == std::string::npos && std::regex_match(line, m, key_line)) {
        line = m[1].str() + m[2].str();
        ++uncommented;
      }
      content += line + "\n";
    }
    EXPECT_GT(uncommented, 40);
    TempDir tmp;
    Applied a = ApplyFile(tmp, std::string("config.") + fs::path(c.file).extension().string().substr(1),
                          content);
    ASSERT_TRUE(a.error.ok()) << a.error.FullText() << "\n" << content;
    const ServerSettings d;
    const ServerSettings& s = a.settings;
    EXPECT_EQ(s.name, d.name);
    EXPECT_EQ(s.address, d.address);
    EXPECT_EQ(s.https_addr, d.https_addr);
    EXPECT_EQ(s.read_timeout, d.read_timeout);
    EXPECT_EQ(s.write_timeout, d.write_timeout);
    EXPECT_EQ(s.idle_timeout, d.idle_timeout);
    EXPECT_EQ(s.max_header_bytes, d.max_header_bytes);
    EXPECT_EQ(s.keep_alive, d.keep_alive);
    EXPECT_EQ(s.server_agent, d.server_agent);
    EXPECT_EQ(s.client_max_body_size, d.client_max_body_size);
    EXPECT_EQ(s.form_parsing_memory, d.form_parsing_memory);
    EXPECT_EQ(s.body_memory_wait, d.body_memory_wait);
    EXPECT_EQ(s.log_path, d.log_path);
    EXPECT_EQ(s.log_level, d.log_level);
    EXPECT_EQ(s.log_stdout, d.log_stdout);
    EXPECT_EQ(s.error_log_enabled, d.error_log_enabled);
    EXPECT_EQ(s.error_log_pattern, d.error_log_pattern);
    EXPECT_EQ(s.error_stack, d.error_stack);
    EXPECT_EQ(s.access_log_enabled, d.access_log_enabled);
    EXPECT_EQ(s.access_log_pattern, d.access_log_pattern);
    EXPECT_EQ(s.dump_router_map, d.dump_router_map);
    EXPECT_EQ(s.graceful_shutdown_timeout_s, d.graceful_shutdown_timeout_s);
    EXPECT_EQ(s.openapi_path, d.openapi_path);
    EXPECT_EQ(s.swagger_path, d.swagger_path);
    const log::LoggerSettings ld;
    const log::LoggerSettings& l = a.logger->settings();
    EXPECT_EQ(l.level, ld.level);
    EXPECT_EQ(l.stdout_print, ld.stdout_print);
    EXPECT_EQ(l.path, ld.path);
    EXPECT_EQ(l.file, ld.file);
    EXPECT_EQ(l.header_print, ld.header_print);
    EXPECT_EQ(l.time_format, ld.time_format);
    EXPECT_EQ(l.flags, ld.flags);
    EXPECT_EQ(l.st_status, ld.st_status);
    EXPECT_EQ(l.rotate_check_interval_ns, ld.rotate_check_interval_ns);
  }
}

}  // namespace
}  // namespace itemgate::http
