// Runner threads for driver calls.
#include "core/db/internal/runner.h"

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
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    lock.unlock();
    cv_.notify_one();
    return true;
  }
  try {
    std::thread([this] { Loop(); }).detach();
  } catch (const std::system_error&) {
    jobs_.pop_back();
    return false;
  }
  return true;
}

void Runner::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (jobs_.empty()) {
      ++idle_;
      const bool woken =
          cv_.wait_for(lock, kIdleEnd, [this] { return !jobs_.empty(); });
      --idle_;
      if (!woken) return;
    }
    std::shared_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job->Run();
    job.reset();  // released outside the lock
    lock.lock();
  }
}

}  // namespace itemgate::db::internal
