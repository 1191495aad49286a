// DeadlineWatch: one thread that keeps the time limits of the driver calls
// run beside their request (core/base/movable.h): at a call's deadline it
// cancels the statement, and when the driver has not come back a grace
// period later, it moves the request on without the call. The call itself
// goes on, on the thread that started it, which closes its connection once
// the driver returns.
//
//   auto watched = DeadlineWatch::Get().Watch(call, deadline);
//   const bool finished = RunBeside(call);
//   DeadlineWatch::Get().Forget(watched);
//
// Thread rule: safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace itemgate::db::internal {

struct DriverCall;

class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Lives to the end of the process.
  static DeadlineWatch& Get();

  struct Entry;
  // Watches `call` until Forget: cancelled at `deadline`, given up
  // `grace` after it. Null when the watch thread cannot be started.
  std::shared_ptr<Entry> Watch(std::shared_ptr<DriverCall> call,
                               Clock::time_point deadline,
                               Clock::duration grace);
  // REQUIRES: `entry` from Watch, not null.
  void Forget(const std::shared_ptr<Entry>& entry);

 private:
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  DeadlineWatch() = default;
  void Loop();
  // Puts `e` under its next moment. REQUIRES: mu_ held.
  void Schedule(const std::shared_ptr<Entry>& e, Clock::time_point at);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::shared_ptr<Entry>> due_;  // mu_; by the next moment
  std::uint64_t next_id_ = 0;                  // mu_
  // mu_: when the thread wakes next on its own (max: not at all); min while
  // it is awake, when it looks at the map again before it sleeps.
  Clock::time_point wakes_ = Clock::time_point::min();
  bool started_ = false;  // mu_
};

}  // namespace itemgate::db::internal
