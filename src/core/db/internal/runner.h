// Runner: threads for driver calls that a caller may stop waiting for (a
// statement whose driver does not come back from a cancel). A thread is
// started when none is free and ends after a minute without work.
//
//   struct Work : Runner::Job { void Run() override { ... } };
//   auto job = std::make_shared<Work>();
//   if (!Runner::Get().Post(job)) job->Run();
//
// Thread rule: safe from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace itemgate::db::internal {

class Runner {
 public:
  // One piece of work; the runner holds it until Run has returned.
  struct Job {
    virtual ~Job() = default;
    virtual void Run() = 0;
  };

  static Runner& Get();

  // Runs `job` on a runner thread; false (and nothing queued) when no
  // thread is free and none could be started.
  bool Post(std::shared_ptr<Job> job);

 private:
  Runner() = default;
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_;  // guarded by mu_
  std::size_t idle_ = 0;                   // threads waiting for a job; mu_
};

}  // namespace itemgate::db::internal
