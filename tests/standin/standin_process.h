// Starts a stand-in on a free 127.0.0.1 port for one test and stops it with
// SIGTERM afterwards. Platform: POSIX (the stand-in is Linux-only).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace standin_test {

class StandinProcess {
 public:
  // Extra arguments follow --listen/--database.
  StandinProcess(const std::string& binary, const std::string& database,
                 const std::vector<std::string>& extra) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<std::string> args = {binary, "--listen", "127.0.0.1:0", "--database", database};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
    // Wait (bounded) for "mssql-standin listening on HOST:PORT".
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("stand-in did not start in time");
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("stand-in exited before listening: " + line);
      line.append(buf, static_cast<std::size_t>(n));
    }
    const std::string prefix = "mssql-standin listening on ";
    auto at = line.find(prefix);
    if (at == std::string::npos) throw std::runtime_error("unexpected first line: " + line);
    std::string addr = line.substr(at + prefix.size(), line.find('\n') - at - prefix.size());
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  }

  ~StandinProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Sends SIGTERM and returns the exit status (bounded wait).
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 600; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      poll(nullptr, 0, 50);
    }
    return -1;
  }

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace standin_test
