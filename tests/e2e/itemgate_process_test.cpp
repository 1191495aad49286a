// The itemgate program as a process: help, command line, start-up lines,
// the greeting over HTTP, signals and exit statuses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "harness.h"

namespace itemgate {
namespace {

using namespace std::chrono_literals;

TEST(ItemgateProcess, PrintsHelpAndExitsWithoutListening) {
  for (const char* arg : {"-h", "--help", "-help", "-h=false", "--help=0"}) {
    e2e::TempDir dir;
    auto p = e2e::Process::Start({ITEMGATE_BIN, "main", arg}, {}, dir.path());
    ASSERT_TRUE(p) << arg;
    EXPECT_EQ(p->Wait(30s), 0) << arg;
    EXPECT_EQ(p->Output(), "USAGE\n    main\n\n") << arg;
  }
}

TEST(ItemgateProcess, ServesGreetingAndStopsOnSignals) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int signal;
    std::string signal_name;
  };
  const std::vector<Case> cases = {
      {"plain", {}, SIGINT, "interrupt"},
      {"positional and unknown options", {"main", "serve", "--verbose", "-x", "1"}, SIGTERM,
       "terminated"},
      {"quit", {}, SIGQUIT, "quit"},
  };
  for (const auto& c : cases) {
    auto s = e2e::StartItemgate(ITEMGATE_BIN, "", c.args);
    ASSERT_TRUE(s) << c.name;
    const int pid = s->proc->pid();
    // The listening line: time stamp, [INFO], the message; nothing else.
    auto line = s->proc->WaitForLine("started listening on", 5s);
    ASSERT_TRUE(line);
    EXPECT_TRUE(std::regex_match(
        *line, std::regex(R"(^\S+ \[INFO\] pid\[)" + std::to_string(pid) +
                          R"(\]: http server started listening on \[:\d+\]$)")))
        << *line;
    e2e::HttpAnswer a = e2e::Http("GET", e2e::Url(s->port, "/hello"));
    EXPECT_EQ(a.status, 200) << c.name << a.error;
    EXPECT_EQ(a.body, "Hello World!\n");
    EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8");

    ASSERT_TRUE(s->proc->WaitForOutput("openapi specification is disabled", 5s));
    // The route table: header row, the six routes with both middlewares.
    // It may reach the pipe in several writes: wait for its last row.
    ASSERT_TRUE(s->proc->WaitForOutput("hello.ControllerV1.Hello", 5s));
    std::string out = s->proc->Output();
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n\s*ADDRESS\s*\|\s*METHOD\s*\|\s*ROUTE\s*\|\s*HANDLER\s*\|\s*MIDDLEWARE\n)"))) << out;
    for (const char* route : {"/articulo/add", "/articulo/getClass", "/articulo/scan",
                              "/articulo/supplier", "/articulo/update", "/hello"}) {
      EXPECT_NE(out.find(route), std::string::npos) << route;
    }

    s->proc->Signal(c.signal);
    EXPECT_EQ(s->proc->Wait(30s), 0) << c.name;
    out = s->proc->Output();
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"((^|\n)\S+ )" + std::to_string(pid) +
                        ": server gracefully shutting down by signal: " + c.signal_name + "\n")))
        << c.name << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"(\n\S+ \[INFO\] pid\[)" + std::to_string(pid) + R"(\]: all servers shutdown\n)")))
        << c.name << out;
  }
}

// A server named in the configuration shows its name and the domain of
// every route in front of the usual five columns.
TEST(ItemgateProcess, NamedServerPrintsServerAndDomainColumns) {
  struct Case {
    std::string name, config;
    std::string header, hello_row;  // patterns
  };
  const std::string five = R"(  ADDRESS\s*\|  METHOD  \|  ROUTE\s*\|  HANDLER\s*\|  MIDDLEWARE\n)";
  const std::vector<Case> cases = {
      {"named", "[server]\nname = \"shop\"\naddress = \"127.0.0.1:0\"\n",
       R"(\n  SERVER  \|  DOMAIN   \|)" + five, R"(\n  shop    \|  default  \|  127\.0\.0\.1:PORT\s*\|  GET     \|  /hello\s*\|)"},
      {"default", "[server]\nname = \"default\"\naddress = \"127.0.0.1:0\"\n", "\n" + five,
       R"(\n  127\.0\.0\.1:PORT\s*\|  GET     \|  /hello\s*\|)"},
  };
  for (const auto& c : cases) {
    auto s = e2e::StartItemgate(ITEMGATE_BIN, c.config);
    ASSERT_TRUE(s) << c.name;
    // The table may reach the pipe in several writes: wait for its last row.
    ASSERT_TRUE(s->proc->WaitForOutput("hello.ControllerV1.Hello", 5s)) << c.name;
    const std::string out = s->proc->Output();
    EXPECT_TRUE(std::regex_search(out, std::regex(c.header))) << c.name << out;
    const std::string row =
        std::regex_replace(c.hello_row, std::regex("PORT"), std::to_string(s->port));
    EXPECT_TRUE(std::regex_search(out, std::regex(row))) << c.name << out;
    EXPECT_EQ(out.find("SERVER") == std::string::npos, c.name == "default") << c.name;
    s->proc->Signal(SIGINT);
    EXPECT_EQ(s->proc->Wait(30s), 0) << c.name;
  }
}

TEST(ItemgateProcess, PortInUseEndsWithFatalLine) {
  // Hold a port with a listening socket of our own.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  e2e::TempDir dir;
  dir.Write("config.toml", "[server]\naddress = \"" + addr + "\"\n");
  auto p = e2e::Process::Start({ITEMGATE_BIN}, {"ITEMGATE_CONFIG_PATH=" + dir.path(), "NO_COLOR=1"},
                               dir.path());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(30s), 1);
  const std::string out = p->Output();
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[FATA\] .*)" + std::regex_replace(addr, std::regex(R"(\.)"), R"(\.)"))))
      << out;
  EXPECT_EQ(out.find("started listening"), std::string::npos) << out;
  ::close(fd);
}

TEST(ItemgateProcess, StartsFromTheConfigurationFile) {
  const int port = e2e::FreePort();
  const std::string p = std::to_string(port);
  e2e::TempDir logs;
  struct Case {
    std::string name;
    std::string toml;
    bool listening_on_stdout;  // the INFO listening line reaches stdout
    bool listening_in_file;    // ... or the dated file under `logs`
  };
  const std::vector<Case> cases = {
      {"bare port", "[server]\naddress = " + p + "\n", true, false},
      {"default sub-section and capital keys",
       "[Server]\nAddress = \":1\"\n[Server.default]\nADDRESS = \"" + p + "\"\n", true, false},
      {"logger level warning hides INFO",
       "[server]\naddress = \"" + p + "\"\n[server.logger]\nlevel = \"warning\"\n", false,
       false},
      {"logPath with stdout off",
       "[server]\naddress = \"" + p + "\"\nlogPath = \"" + logs.path() +
           "\"\n[server.logger]\nstdout = false\n",
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    dir.Write("config.toml", c.toml);
    auto proc = e2e::Process::Start({ITEMGATE_BIN}, {"ITEMGATE_CONFIG_PATH=" + dir.path(), "NO_COLOR=1"},
                                    dir.path());
    ASSERT_TRUE(proc);
    // Listening on the configured port on all interfaces.
    e2e::HttpAnswer a;
    for (int i = 0; i < 200 && a.status == 0; ++i) {
      a = e2e::Http("GET", e2e::Url(port, "/hello"));
      if (a.status == 0) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(a.status, 200) << proc->Output();
    proc->Signal(SIGINT);
    EXPECT_EQ(proc->Wait(30s), 0);
    const std::string out = proc->Output();
    const std::string listening = "http server started listening on [:" + p + "]";
    EXPECT_EQ(out.find(listening) != std::string::npos, c.listening_on_stdout) << out;
    std::string file_text;
    for (const auto& e : std::filesystem::directory_iterator(logs.path())) {
      std::ifstream f(e.path());
      file_text.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(file_text.find(listening) != std::string::npos, c.listening_in_file) << file_text;
  }
}

TEST(ItemgateProcess, BadConfigurationEndsTheStartWithStatusOne) {
  struct Case {
    std::string file, content, message;
  };
  const std::vector<Case> cases = {
      {"config.toml", "[server.logger]\nlevel = \"verbose\"\n", "invalid level string: verbose\n"},
      {"config.yaml", "server: [1, 2\n", "load config file \""},
      {"config.toml", "[server]\nreadTimeout = \"soon\"\n", "invalid value \"soon\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    e2e::TempDir dir;
    dir.Write(c.file, c.content);
    auto proc = e2e::Process::Start({ITEMGATE_BIN}, {"ITEMGATE_CONFIG_PATH=" + dir.path(), "NO_COLOR=1"},
                                    dir.path());
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->Wait(30s), 1);
    const std::string out = proc->Output();
    EXPECT_EQ(out.rfind(c.message, 0), 0u) << out;
    EXPECT_EQ(out.find("started listening"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace itemgate
