// The admin listener end to end against the stand-in: /livez while the
// database is down or busy, /readyz following the database down and up
// with one probe per node however many ask, /metrics after a known mix of
// requests read by the reference text-format parser, and a process without
// an `admin` section that opens nothing more and prints nothing more.
// Platform: POSIX (the stand-in is Linux-only).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "standin.h"

namespace itemgate::admintest {
namespace {

using namespace std::chrono_literals;
using e2e::HttpAnswer;
using Clock = std::chrono::steady_clock;

const std::string kPassword = "Adm1n-Pw-7q";
const std::string kFound = R"("productid":"1")";

std::string ConfigFor(int db_port, const std::string& admin,
                      const std::string& db_extra = "") {
  std::string c =
      "[server]\naddress = \"127.0.0.1:0\"\ndumpRouterMap = false\n";
  if (!admin.empty()) c += "\n[admin]\n" + admin + "\n";
  if (db_port != 0) {
    c += "\n[database.default]\nlink = \"mssql:sa:" + kPassword +
         "@tcp(127.0.0.1:" + std::to_string(db_port) + ")/shop\"\n" + db_extra +
         "\n";
  }
  return c;
}

// itemgate started with `config`; its main and admin ports.
struct Gate {
  std::unique_ptr<e2e::TempDir> dir;
  std::unique_ptr<e2e::Process> proc;
  int port = 0;
  int admin = 0;

  HttpAnswer Get(const std::string& path) const {
    return e2e::Http("GET", e2e::Url(admin, path));
  }
  HttpAnswer Scan(const std::string& code = "1") const {
    return e2e::Http("POST", e2e::Url(port, "/articulo/scan"),
                     R"({"usercode":")" + code + R"("})",
                     {"Content-Type: application/json"});
  }
};

std::optional<Gate> StartGate(const std::string& config,
                              bool with_admin = true) {
  Gate g;
  g.dir = std::make_unique<e2e::TempDir>();
  g.dir->Write("config.toml", config);
  g.proc = e2e::Process::Start(
      {ITEMGATE_BIN}, {"ITEMGATE_CONFIG_PATH=" + g.dir->path(), "NO_COLOR=1"},
      g.dir->path());
  if (!g.proc) return std::nullopt;
  auto line = g.proc->WaitForLine("http server started listening on", 30s);
  if (!line) return std::nullopt;
  g.port = e2e::PortFromListeningLine(*line);
  if (with_admin) {
    auto a = g.proc->WaitForLine("admin server started listening on", 30s);
    if (!a) return std::nullopt;
    g.admin = e2e::PortFromListeningLine(*a);
  }
  return g;
}

// The page's samples as the reference parser reads them, keyed
// "name|k=v,k=v" (labels sorted); empty with a failure when it does not
// parse.
std::map<std::string, double> Parse(const std::string& page) {
  e2e::TempDir dir;
  const std::string file = dir.Write("metrics.txt", page);
  const std::string out = dir.path() + "/parsed.txt";
  const std::string cmd = std::string(PYTHON_BIN) + " " + PARSE_METRICS + " " +
                          file + " > " + out + " 2> " + dir.path() + "/err.txt";
  std::map<std::string, double> m;
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream err(dir.path() + "/err.txt");
    std::stringstream ss;
    ss << err.rdbuf();
    ADD_FAILURE() << "the metrics page does not parse: " << ss.str() << "\n"
                  << page;
    return m;
  }
  std::ifstream in(out);
  std::string line;
  for (int i = 0; i < 100'000 && std::getline(in, line); ++i) {
    const auto t1 = line.find('\t'), t2 = line.rfind('\t');
    m[line.substr(0, t1) + "|" + line.substr(t1 + 1, t2 - t1 - 1)] =
        std::stod(line.substr(t2 + 1));
  }
  return m;
}

// Whether the page holds this sample line exactly.
bool HasLine(const std::string& page, const std::string& line) {
  return ("\n" + page).find("\n" + line + "\n") != std::string::npos;
}

double Value(const std::map<std::string, double>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? -1 : it->second;
}

// Listening TCP sockets of process `pid` (from /proc).
int ListeningSockets(int pid) {
  std::vector<std::string> inodes;
  for (const auto& e : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const std::string target =
        std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:["))
      inodes.push_back(target.substr(8, target.size() - 9));
  }
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    for (int i = 0; i < 1'000'000 && std::getline(in, line); ++i) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, tr, retr, uid, timeout,
          inode;
      f >> sl >> local >> remote >> state >> queues >> tr >> retr >> uid >>
          timeout >> inode;
      if (state != "0A") continue;  // LISTEN
      for (const auto& i2 : inodes) n += i2 == inode;
    }
  }
  return n;
}

// The console output with what changes between runs (times, pids, ports)
// blanked.
std::string Normalised(std::string out) {
  out = std::regex_replace(
      out,
      std::regex(
          R"(\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)?)"),
      "T");
  out = std::regex_replace(out, std::regex(R"(pid\[\d+\])"), "pid[P]");
  out = std::regex_replace(out, std::regex(R"(127\.0\.0\.1:\d+)"), "ADDR");
  out = std::regex_replace(out, std::regex(R"(\d+: server gracefully)"),
                           "P: server gracefully");
  // Lines written by different threads may come in either order.
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; lines.size() < 100'000 && std::getline(in, l);)
    lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  out.clear();
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Admin, LivezAndRoutesOfTheAdminListenerOnly) {
  auto db = dbtest::Standin::Start();
  ASSERT_TRUE(db);
  auto g = StartGate(ConfigFor(db->port(), "address = \"127.0.0.1:0\"\n"));
  ASSERT_TRUE(g);
  HttpAnswer live = g->Get("/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "ok\n");
  EXPECT_EQ(live.Header("content-type"), "text/plain; charset=utf-8");
  HttpAnswer metrics = g->Get("/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Header("content-type"),
            "text/plain; version=0.0.4; charset=utf-8");

  struct Case {
    std::string method, path;
    int port;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/nothing", g->admin, 404}, {"POST", "/livez", g->admin, 404},
      {"GET", "/hello", g->admin, 404},   {"GET", "/metrics", g->port, 404},
      {"GET", "/livez", g->port, 404},    {"GET", "/readyz", g->port, 404},
  };
  for (const Case& c : cases) {
    HttpAnswer a = e2e::Http(c.method, e2e::Url(c.port, c.path));
    EXPECT_EQ(a.status, c.status)
        << c.method << " " << c.path << " on " << c.port;
  }

  // The database down, and catalogue requests stuck on a slow statement:
  // liveness still answers.
  db->Fault("t_item_info", 0, "", 4000);
  std::atomic<int> finished{0};
  std::vector<std::thread> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.emplace_back([&] {
      g->Scan();
      ++finished;
    });
  }
  for (int i = 0; i < 200 && !HasLine(g->Get("/metrics").body,
                                      "itemgate_http_connections 4");
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(g->Get("/livez").status, 200);
  EXPECT_EQ(finished.load(), 0)
      << "the slow lookups ended before liveness was asked";
  for (auto& t : stuck) t.join();
  db->ClearFaults();
  db->Stop();
  EXPECT_EQ(g->Get("/livez").body, "ok\n");
}

TEST(Admin, ReadinessFollowsTheDatabase) {
  auto db = dbtest::Standin::Start();
  ASSERT_TRUE(db);
  auto g =
      StartGate(ConfigFor(db->port(),
                          "address = \"127.0.0.1:0\"\nreadyTimeout = \"1s\"\n"
                          "readyCacheTime = \"200ms\"\n"));
  ASSERT_TRUE(g);
  const std::string node =
      "database default master 127.0.0.1:" + std::to_string(db->port());

  HttpAnswer up = g->Get("/readyz");
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.Header("content-type"), "application/json");
  EXPECT_TRUE(std::regex_match(
      up.body, std::regex(R"(\{"status":"ready","checks":\[\{"name":")" + node +
                          R"(","status":"up","ms":\d+\.\d\}\]\})")))
      << up.body;

  db->Stop();
  const auto stopped = Clock::now();
  HttpAnswer down;
  for (int i = 0; i < 100; ++i) {
    down = g->Get("/readyz");
    if (down.status != 200) break;
    std::this_thread::sleep_for(20ms);
  }
  const double waited =
      std::chrono::duration<double>(Clock::now() - stopped).count();
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_LE(waited, 1.0 + 1.0 + 0.2)
      << "readiness did not follow the database within its limits";
  EXPECT_EQ(down.Header("retry-after"), "1");
  EXPECT_NE(down.body.find(R"({"status":"not ready","checks":[{"name":")" +
                           node + R"(","status":"down","ms":)"),
            std::string::npos)
      << down.body;
  EXPECT_NE(down.body.find(R"("error":")"), std::string::npos) << down.body;
  // The same failure as a lookup shows.
  HttpAnswer scan = g->Scan();
  EXPECT_TRUE(scan.body.starts_with(R"({"code":52,)")) << scan.body;
  EXPECT_EQ(down.body.find(kPassword), std::string::npos);
  EXPECT_EQ(g->Get("/livez").status, 200);

  ASSERT_TRUE(db->Restart());
  HttpAnswer back;
  for (int i = 0; i < 200; ++i) {
    back = g->Get("/readyz");
    if (back.status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(g->proc->Output().find(kPassword), std::string::npos);
}

TEST(Admin, ConcurrentProbesShareOneStatement) {
  auto db = dbtest::Standin::Start();
  ASSERT_TRUE(db);
  auto g = StartGate(ConfigFor(
      db->port(), "address = \"127.0.0.1:0\"\nreadyCacheTime = \"5s\"\n"));
  ASSERT_TRUE(g);
  const std::int64_t mark = db->Mark();
  std::atomic<int> ready{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 20; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) ready += g->Get("/readyz").status == 200;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ready.load(), 200);
  int probes = 0;
  for (const auto& e : db->After(mark, true))
    probes += e.statement.find("SELECT 1") != std::string::npos;
  EXPECT_EQ(probes, 1);
}

TEST(Admin, ReadinessWithoutDatabaseAndDuringShutdown) {
  auto db = dbtest::Standin::Start();
  ASSERT_TRUE(db);
  {
    auto g = StartGate(ConfigFor(0, "address = \"127.0.0.1:0\"\n"));
    ASSERT_TRUE(g);
    HttpAnswer a = g->Get("/readyz");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(
        a.body,
        R"({"status":"not ready","checks":[{"name":"database","status":"down","ms":0.0,"error":"not configured"}]})");
  }
  auto g = StartGate(ConfigFor(db->port(), "address = \"127.0.0.1:0\"\n"));
  ASSERT_TRUE(g);
  db->Fault("t_item_info", 0, "", 3000);
  std::thread slow([&] { g->Scan(); });
  for (int i = 0; i < 200 && !HasLine(g->Get("/metrics").body,
                                      "itemgate_http_connections 1");
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  g->proc->Signal(SIGINT);
  ASSERT_TRUE(g->proc->WaitForOutput("server gracefully shutting down", 10s));
  HttpAnswer a = g->Get("/readyz");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"status":"shutting down","checks":[]})");
  slow.join();
  EXPECT_EQ(g->proc->Wait(20s), 0);
}

TEST(Admin, MetricsAfterAKnownMixOfRequests) {
  auto db = dbtest::Standin::Start();
  ASSERT_TRUE(db);
  auto g = StartGate(ConfigFor(db->port(), "address = \"127.0.0.1:0\"\n",
                               "queryTimeout = \"2s\"\nmaxOpen = 1\n"));
  ASSERT_TRUE(g);
  int ok_scans = 0;
  for (int i = 0; i < 3; ++i)
    ok_scans += g->Scan().body.find(kFound) != std::string::npos;
  ASSERT_EQ(ok_scans, 3);
  EXPECT_EQ(e2e::Http("GET", e2e::Url(g->port, "/hello")).status, 200);
  EXPECT_EQ(e2e::Http("GET", e2e::Url(g->port, "/no/such/route?x=1")).status,
            404);
  EXPECT_EQ(e2e::Http("BREW", e2e::Url(g->port, "/coffee")).status, 404);

  // A server error for one lookup: a code-52 envelope.
  db->Fault("t_item_info", 50000, "injected", 0, 0, 1);
  EXPECT_TRUE(g->Scan().body.starts_with(R"({"code":52,)"));
  // A lookup slower than queryTimeout.
  db->Fault("t_item_info", 0, "", 5000, 0, 1);
  EXPECT_NE(g->Scan().body.find("time limit"), std::string::npos);
  // With one connection, a second lookup waits for the first.
  db->Fault("t_item_info", 0, "", 1200, 0, 1);
  std::thread first([&] { g->Scan(); });
  const std::string in_use =
      "itemgate_db_pool_connections{node=\"default master 127.0.0.1:" +
      std::to_string(db->port()) + "\",state=\"in_use\"} 1";
  for (int i = 0; i < 200 && !HasLine(g->Get("/metrics").body, in_use); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(g->Scan().body.find(kFound), std::string::npos);
  first.join();

  const std::string node =
      "node=default master 127.0.0.1:" + std::to_string(db->port());
  struct Expect {
    std::string key;
    double value;
  };
  const std::vector<Expect> expected = {
      {"itemgate_build_info|version=1.0.0", 1},
      {"itemgate_http_requests_total|method=POST,route=/articulo/"
       "scan,status=200",
       7},
      {"itemgate_http_requests_total|method=GET,route=/hello,status=200", 1},
      {"itemgate_http_requests_total|method=GET,route=unmatched,status=404", 1},
      {"itemgate_http_requests_total|method=OTHER,route=unmatched,status=404",
       1},
      {"itemgate_http_request_duration_seconds_count|route=/articulo/scan", 7},
      {"itemgate_envelope_codes_total|code=200,route=/articulo/scan", 5},
      {"itemgate_envelope_codes_total|code=52,route=/articulo/scan", 2},
      {"itemgate_db_statements_total|kind=read,outcome=error", 1},
      {"itemgate_db_statements_total|kind=read,outcome=timeout", 1},
      {"itemgate_db_statements_total|kind=read,outcome=connection", 0},
      {"itemgate_db_statements_total|kind=change,outcome=ok", 0},
      {"itemgate_db_pool_timeouts_total|" + node, 0},
      {"itemgate_db_pool_waiting|" + node, 0},
      {"itemgate_db_connects_total|" + node + ",outcome=error", 0},
  };
  // A request is counted just after its answer is written, so the last
  // lookup's count may land a moment after its client has the answer.
  const auto all_counted = [&](const std::map<std::string, double>& got) {
    for (const Expect& e : expected) {
      if (Value(got, e.key) != e.value) return false;
    }
    return true;
  };
  HttpAnswer page = g->Get("/metrics");
  for (int i = 0; i < 200 && !all_counted(Parse(page.body)); ++i) {
    std::this_thread::sleep_for(10ms);
    page = g->Get("/metrics");
  }
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find(kPassword), std::string::npos);
  auto m = Parse(page.body);
  for (const Expect& e : expected) EXPECT_EQ(Value(m, e.key), e.value) << e.key;

  // Figures that depend on how many statements a lookup sends.
  EXPECT_GE(Value(m, "itemgate_db_statements_total|kind=read,outcome=ok"), 5);
  EXPECT_EQ(Value(m, "itemgate_db_statement_duration_seconds_count|kind=read"),
            Value(m, "itemgate_db_statements_total|kind=read,outcome=ok") + 2);
  // The second lookup waited for the only connection's handler thread.
  EXPECT_GT(Value(m, "itemgate_http_handler_wait_seconds_total|work=read"),
            0.1);
  EXPECT_EQ(Value(m, "itemgate_http_handlers_waiting|work=read"), 0);
  EXPECT_GE(Value(m, "itemgate_db_connects_total|" + node + ",outcome=ok"), 1);
  EXPECT_GE(
      Value(m,
            "itemgate_db_column_list_loads_total|outcome=ok,table=t_item_info"),
      1);
  EXPECT_EQ(Value(m, "itemgate_db_pool_connections|" + node + ",state=in_use"),
            0);
  EXPECT_GE(Value(m, "itemgate_http_connections|"), 0);
  EXPECT_GT(Value(m, "process_cpu_seconds_total|"), 0);
  EXPECT_GT(Value(m, "process_resident_memory_bytes|"), 1e6);
  EXPECT_GT(Value(m, "process_open_fds|"), 3);
  EXPECT_GT(Value(m, "process_start_time_seconds|"), 1.7e9);
  EXPECT_EQ(m.count("itemgate_http_request_duration_seconds_bucket|le=+Inf,"
                    "route=/articulo/scan"),
            1u);
}

TEST(Admin, PortInUseFailsTheStart) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  e2e::TempDir dir;
  dir.Write("config.toml", ConfigFor(0, "address = \"" + addr + "\"\n"));
  auto p = e2e::Process::Start(
      {ITEMGATE_BIN}, {"ITEMGATE_CONFIG_PATH=" + dir.path(), "NO_COLOR=1"},
      dir.path());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(20s), 1);
  const std::string out = p->Output();
  EXPECT_NE(out.find("[FATA]"), std::string::npos) << out;
  EXPECT_NE(out.find(addr), std::string::npos) << out;
  EXPECT_EQ(out.find("started listening"), std::string::npos) << out;
  close(fd);
}

// Without an `admin` section: one listening socket and the console output
// of a process with the section less its one admin line.
TEST(Admin, WithoutTheSectionNothingChanges) {
  const std::string base =
      "[server]\naddress = \"127.0.0.1:0\"\n";  // the route table printed too
  auto plain = StartGate(base, /*with_admin=*/false);
  ASSERT_TRUE(plain);
  auto with = StartGate(base + "\n[admin]\naddress = \"127.0.0.1:0\"\n");
  ASSERT_TRUE(with);
  EXPECT_EQ(ListeningSockets(plain->proc->pid()), 1);
  EXPECT_EQ(ListeningSockets(with->proc->pid()), 2);
  for (Gate* g : {&*plain, &*with}) {
    g->proc->Signal(SIGINT);
    EXPECT_EQ(g->proc->Wait(20s), 0);
  }
  const std::string out = plain->proc->Output();
  EXPECT_EQ(out.find("admin"), std::string::npos) << out;
  std::string expected = with->proc->Output();
  const std::size_t line = expected.find("admin server started listening on");
  ASSERT_NE(line, std::string::npos);
  const std::size_t start = expected.rfind('\n', line) + 1;
  expected.erase(start, expected.find('\n', line) + 1 - start);
  EXPECT_EQ(Normalised(out), Normalised(expected));
}

}  // namespace
}  // namespace itemgate::admintest
