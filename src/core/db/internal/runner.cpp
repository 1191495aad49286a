// Runner threads for driver calls.
#include "core/db/internal/runner.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace itemgate::db::internal {
namespace {

constexpr auto kIdleEnd = std::chrono::seconds(60);

}  // namespace

Runner& Runner::Get() {
  // Lives to the end of the process: a driver call may run until then.
  static Runner* runner = new Runner();
  return *runner;
}

bool Runner::Post(std::shared_ptr<Job> job) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    Idle* idle = idle_.back();
    idle_.pop_back();
    idle->job = std::move(job);
    lock.unlock();
    idle->cv.notify_one();
    return true;
  }
  lock.unlock();
  try {
    std::thread([this, job]() mutable { Loop(std::move(job)); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Runner::Loop(std::shared_ptr<Job> first) {
  Idle self;
  std::shared_ptr<Job> job = std::move(first);
  for (;;) {
    job->Run();
    job.reset();  // released outside the lock
    std::unique_lock lock(mu_);
    idle_.push_back(&self);
    const bool woken = self.cv.wait_for(
        lock, kIdleEnd, [&self] { return self.job != nullptr; });
    if (!woken) {
      // Nothing came: no Post can reach this thread once it is off the list.
      idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
      return;
    }
    job = std::move(self.job);
  }
}

}  // namespace itemgate::db::internal
