// Runner: threads for driver calls that a caller may stop waiting for (a
// statement whose driver does not come back from a cancel). A job goes to
// the thread that became idle last (its stack and heap are warm), or to a
// new thread when none is idle; a thread ends after a minute without work.
//
//   struct Work : BesideWork { void Run() override { ... } };
//   auto job = std::make_shared<Work>();
//   if (!Runner::Get().Post(job)) job->Run();
//
// Thread rule: safe from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/movable.h"

namespace itemgate::db::internal {

class Runner {
 public:
  // One piece of work (the same kind a movable task runs beside it); the
  // runner holds it until Run has returned.
  using Job = BesideWork;

  static Runner& Get();

  // Runs `job` on a runner thread; false (and nothing taken) when no
  // thread is idle and none could be started.
  bool Post(std::shared_ptr<Job> job);

 private:
  // An idle thread, waiting for `job`.
  struct Idle {
    std::condition_variable cv;
    std::shared_ptr<Job> job;  // guarded by mu_
  };

  Runner() = default;
  void Loop(std::shared_ptr<Job> first);

  std::mutex mu_;
  std::vector<Idle*> idle_;  // guarded by mu_; the last one idle at the back
};

}  // namespace itemgate::db::internal
