// Timer: one process-wide thread that runs callbacks at given moments; used
// to cancel statements that outlive their time limit.
//
//   auto id = Timer::Get().At(deadline, [&] { stmt.Cancel(); });
//   ...run...
//   Timer::Get().Remove(id);   // afterwards the callback neither runs nor is running
//
// Thread rule: safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace itemgate::db::internal {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  static Timer& Get();

  std::uint64_t At(Clock::time_point when, std::function<void()> fn);
  void Remove(std::uint64_t id);

 private:
  Timer();
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::pair<std::uint64_t, std::function<void()>>> due_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_ = 0;  // id of the callback being run, 0 when none
  std::thread thread_;
};

}  // namespace itemgate::db::internal
