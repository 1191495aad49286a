// The end-to-end harness (POSIX): fork/exec, pipes, poll with deadlines.
#include "harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace itemgate::e2e {

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point end) {
  auto left = std::chrono::duration_cast<Millis>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "itemgate-e2e-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, std::string_view content) const {
  std::string full = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

std::unique_ptr<Process> Process::Start(std::vector<std::string> argv,
                                        std::vector<std::string> env,
                                        std::string cwd) {
  int fds[2];
  if (::pipe(fds) != 0) return nullptr;
  // The environment of the child, built before fork.
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const auto& add : env) {
    std::string key = add.substr(0, add.find('=') + 1);
    std::erase_if(envs, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
    if (add.size() > key.size()) envs.push_back(add);
  }
  std::vector<char*> envp, args;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->out_fd_ = fds[0];
  p->reader_ = std::thread([raw = p.get()] { raw->ReadLoop(); });
  return p;
}

void Process::ReadLoop() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    output_.append(buf, static_cast<std::size_t>(n));
  }
  std::lock_guard lock(mu_);
  eof_ = true;
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (reader_.joinable()) reader_.join();
  ::close(out_fd_);
}

bool Process::WaitForOutput(std::string_view needle, Millis deadline, std::size_t from) {
  auto end = Clock::now() + deadline;
  // Bounded by the deadline; polls the collected output every 10 ms.
  for (int round = 0; round < 1000000; ++round) {
    {
      std::lock_guard lock(mu_);
      if (output_.size() > from && output_.find(needle, from) != std::string::npos) return true;
      if (eof_) return false;
    }
    if (Clock::now() >= end) return false;
    ::poll(nullptr, 0, 10);
  }
  return false;
}

std::optional<std::string> Process::WaitForLine(std::string_view needle, Millis deadline) {
  if (!WaitForOutput(needle, deadline)) return std::nullopt;
  auto end = Clock::now() + deadline;
  for (int round = 0; round < 100000; ++round) {
    {
      std::lock_guard lock(mu_);
      std::size_t at = output_.find(needle);
      std::size_t eol = output_.find('\n', at);
      if (eol != std::string::npos || eof_) {
        std::size_t bol = output_.rfind('\n', at);
        bol = bol == std::string::npos ? 0 : bol + 1;
        return output_.substr(bol, (eol == std::string::npos ? output_.size() : eol) - bol);
      }
    }
    if (Clock::now() >= end) return std::nullopt;
    ::poll(nullptr, 0, 10);
  }
  return std::nullopt;
}

std::string Process::Output() {
  std::lock_guard lock(mu_);
  return output_;
}

void Process::Signal(int sig) { ::kill(pid_, sig); }

int Process::Wait(Millis deadline) {
  if (status_) return *status_;
  auto end = Clock::now() + deadline;
  for (int round = 0; round < 1000000; ++round) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (reader_.joinable()) reader_.join();
      return *status_;
    }
    if (Clock::now() >= end) break;
    ::poll(nullptr, 0, 10);
  }
  ::kill(pid_, SIGKILL);
  int st;
  ::waitpid(pid_, &st, 0);
  status_ = -1;
  if (reader_.joinable()) reader_.join();
  return -1;
}

int PortFromListeningLine(std::string_view line) {
  std::size_t open = line.find("listening on [");
  if (open == std::string_view::npos) return 0;
  std::size_t close = line.find(']', open);
  std::string_view addr = line.substr(open + 14, close - open - 14);
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  return std::atoi(std::string(addr.substr(colon + 1)).c_str());
}

std::optional<Server> StartItemgate(const std::string& binary, std::string_view config_toml,
                                    std::vector<std::string> extra_args, Millis deadline) {
  Server s;
  s.dir = std::make_unique<TempDir>();
  s.dir->Write("config.toml", config_toml);
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  s.proc = Process::Start(argv, {"ITEMGATE_CONFIG_PATH=" + s.dir->path(), "NO_COLOR=1"},
                          s.dir->path());
  if (!s.proc) return std::nullopt;
  auto line = s.proc->WaitForLine("started listening on", deadline);
  if (!line) return std::nullopt;
  s.port = PortFromListeningLine(*line);
  if (s.port == 0) return std::nullopt;
  return s;
}

std::string HttpAnswer::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

std::string Url(int port, std::string_view path_and_query) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path_and_query);
}

namespace {

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(data, size * n);
  std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    (*h)[name] = value;
  }
  return size * n;
}

}  // namespace

HttpAnswer Http(const std::string& method, const std::string& url, const std::string& body,
                const std::vector<std::string>& headers) {
  static const bool inited = [] { return curl_global_init(CURL_GLOBAL_ALL) == 0; }();
  (void)inited;
  HttpAnswer a;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  if (list != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  } else {
    a.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return a;
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawConnection::ReadUntil(std::string_view until, Millis deadline) {
  auto end = Clock::now() + deadline;
  std::string got = std::move(pending_);
  pending_.clear();
  for (int round = 0; round < 1000000; ++round) {
    if (!until.empty() && got.find(until) != std::string::npos) break;
    pollfd p{fd_, POLLIN, 0};
    int ms = RemainingMs(end);
    if (ms == 0 || ::poll(&p, 1, ms) <= 0) break;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool RawConnection::WaitClosed(Millis deadline) {
  auto end = Clock::now() + deadline;
  for (int round = 0; round < 1000000; ++round) {
    pollfd p{fd_, POLLIN, 0};
    int ms = RemainingMs(end);
    if (ms == 0 || ::poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

std::string RawExchange(int port, std::string_view bytes, Millis deadline,
                        std::string_view until) {
  RawConnection c(port);
  if (!c.ok() || !c.Send(bytes)) return "";
  return c.ReadUntil(until, deadline);
}

}  // namespace itemgate::e2e
