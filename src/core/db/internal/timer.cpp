// The statement timer thread.
#include "core/db/internal/timer.h"

namespace itemgate::db::internal {

Timer& Timer::Get() {
  // Lives to the end of the process: statements may run until then.
  static Timer* timer = new Timer();
  return *timer;
}

Timer::Timer() : thread_([this] { Loop(); }) { thread_.detach(); }

std::uint64_t Timer::At(Clock::time_point when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  due_.emplace(when, std::make_pair(id, std::move(fn)));
  cv_.notify_all();
  return id;
}

void Timer::Remove(std::uint64_t id) {
  std::unique_lock lock(mu_);
  for (auto it = due_.begin(); it != due_.end(); ++it) {
    if (it->second.first == id) {
      due_.erase(it);
      return;
    }
  }
  cv_.wait(lock, [&] { return running_ != id; });
}

void Timer::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    if (first->first > Clock::now()) {
      cv_.wait_until(lock, first->first);
      continue;
    }
    auto [id, fn] = std::move(first->second);
    due_.erase(first);
    running_ = id;
    lock.unlock();
    fn();
    lock.lock();
    running_ = 0;
    cv_.notify_all();
  }
}

}  // namespace itemgate::db::internal
