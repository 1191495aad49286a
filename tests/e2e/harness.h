// A small harness for end-to-end tests: child processes with captured
// output, free loopback ports, HTTP through libcurl and raw sockets.
//
//   auto p = e2e::Process::Start({ITEMGATE_BIN}, {"ITEMGATE_CONFIG_PATH=" + dir});
//   ASSERT_TRUE(p->WaitForOutput("started listening on", 20s));
//   e2e::HttpAnswer a = e2e::Http("GET", e2e::Url(port, "/hello"));
//   p->Signal(SIGINT);
//   EXPECT_EQ(p->Wait(20s), 0);
//
// Every wait has a deadline; nothing sleeps to synchronise. POSIX only.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace itemgate::e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A fresh temporary directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `content` to path()/name; returns the full path.
  std::string Write(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

// A child process whose standard output and error are collected together.
class Process {
 public:
  // Starts argv[0] with the arguments; `env` entries "K=V" are added to the
  // environment (an entry "K=" with nothing after it removes K). `cwd` empty
  // keeps the working directory. nullptr when the start fails.
  static std::unique_ptr<Process> Start(std::vector<std::string> argv,
                                        std::vector<std::string> env = {},
                                        std::string cwd = "");
  ~Process();  // kills the child if it still runs

  // Waits until the output holds `needle` (searched from `from`); true when
  // found before `deadline` passed.
  bool WaitForOutput(std::string_view needle, Millis deadline,
                     std::size_t from = 0);
  // Waits for the line holding `needle` and returns it (without "\n").
  std::optional<std::string> WaitForLine(std::string_view needle, Millis deadline);
  std::string Output();

  void Signal(int sig);
  // The exit status (128+n for a death by signal n); -1 when the child had
  // not ended by `deadline` (it is then killed).
  int Wait(Millis deadline);
  int pid() const { return pid_; }

 private:
  Process() = default;
  void ReadLoop();

  int pid_ = -1;
  int out_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string output_;  // guarded by mu_
  bool eof_ = false;    // guarded by mu_
  std::optional<int> status_;
};

// The port in a line "...listening on [host:port]"; 0 when none.
int PortFromListeningLine(std::string_view line);

// Starts the itemgate program with a fresh configuration directory holding
// `config_toml` (as config.toml), waits for its listening line, and knows
// its port.
struct Server {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Process> proc;
  int port = 0;
};
std::optional<Server> StartItemgate(const std::string& binary,
                                    std::string_view config_toml,
                                    std::vector<std::string> extra_args = {},
                                    Millis deadline = 30s);

struct HttpAnswer {
  long status = 0;  // 0 when the exchange failed
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string error;                           // curl's text on failure
  // The header's value, "" when absent.
  std::string Header(const std::string& lower_name) const;
};

std::string Url(int port, std::string_view path_and_query);

// One HTTP exchange through libcurl (no proxy, 30 s limit).
HttpAnswer Http(const std::string& method, const std::string& url,
                const std::string& body = "",
                const std::vector<std::string>& headers = {});

// Sends `bytes` to 127.0.0.1:port and reads until the peer closes, `until`
// appears in what was read (when not empty), or `deadline` passes.
std::string RawExchange(int port, std::string_view bytes, Millis deadline,
                        std::string_view until = {});

// A raw connection kept open between exchanges.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // Reads until `until` appears in the data read so far (returning it all),
  // the peer closes, or the deadline passes.
  std::string ReadUntil(std::string_view until, Millis deadline);
  // True when the peer closed the connection before the deadline.
  bool WaitClosed(Millis deadline);

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace itemgate::e2e
