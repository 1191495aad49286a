// OwnerlessMutex: a timed lock that any thread may give back. A movable task
// (core/base/movable.h) may take a lock on one thread and, moved on, give it
// back on another, which std::mutex and std::timed_mutex do not allow.
//
//   OwnerlessMutex mu;
//   std::unique_lock lock(mu, std::defer_lock);
//   if (!lock.try_lock_until(deadline)) return TimedOut();
//
// Thread rule: safe from any thread. Waiters are not served in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace itemgate {

class OwnerlessMutex {
 public:
  void lock() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard l(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& at) {
    std::unique_lock l(mu_);
    if (!cv_.wait_until(l, at, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // mu_
};

}  // namespace itemgate
