// Workers: a bounded pool of threads for handlers that may block.
//
//   internal::Workers pool(60);
//   pool.Post([&] { ... });  // from any thread
//   pool.Join();             // runs what was posted, then ends the threads
//
// A task goes to the worker that became idle last, and wakes that worker
// alone: its stack, caches and heap are the warmest, and a server with
// little concurrency keeps using the same few threads. Threads start on
// demand up to the bound. With every worker busy, tasks wait in order of
// arrival.
//
// Some of the threads may be kept in reserve: they take a task only when
// the first waiting one has waited `reserve_after`. Under load the others
// take the waiting tasks one after another without sleeping in between;
// the reserve serves only when they are all stuck.
//
// Tasks run as movable tasks (core/base/movable.h): a worker whose task was
// moved on while it still runs a database call no longer counts toward the
// bound until that call returns, so waiting tasks get another worker.
//
// Thread rule: Post is safe from any thread; Join and the destructor from
// one thread, after the last Post. The destructor only after a Join that
// gave true, or when no task can be moved.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace itemgate::http::internal {

class Workers {
 public:
  // At most `threads` (at least 1) threads, `reserve` of them (at most all
  // but one) in reserve; the first starts at once.
  explicit Workers(std::size_t threads, std::size_t reserve = 0,
                   std::chrono::steady_clock::duration reserve_after =
                       std::chrono::seconds(1));
  // Joins when Join has not been called.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `fn()` on a worker. `fn` must not throw.
  template <class Fn>
  void Post(Fn fn) {
    Enqueue(new TaskOf<Fn>(std::move(fn)));
  }

  // Waits until every posted task has run, then ends the threads. A worker
  // still held by a call its task was moved away from is waited for until
  // `held_until` only: false when one still is, and the pool must then be
  // left alive (the process is ending).
  bool Join(std::chrono::steady_clock::time_point held_until = {});

  // The threads started so far.
  std::size_t Started() const;

  // Tasks waiting for a worker now, and the time all tasks have waited;
  // readable while the pool runs and after it is gone.
  struct WaitFigures {
    std::atomic<std::int64_t> waiting{0};
    std::atomic<std::uint64_t> wait_ns{0};
  };
  std::shared_ptr<const WaitFigures> Figures() const { return figures_; }

 private:
  struct Task {
    Task* next = nullptr;
    std::chrono::steady_clock::time_point queued;
    virtual ~Task() = default;
    virtual void Run() = 0;
  };
  template <class Fn>
  struct TaskOf final : Task {
    explicit TaskOf(Fn f) : fn(std::move(f)) {}
    void Run() override { fn(); }
    Fn fn;
  };
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    Task* task = nullptr;  // guarded by mu
    bool stop = false;     // guarded by mu
    std::thread thread;
    bool moved = false;  // guarded by the pool's mu_: held by a left call
    std::function<void()> on_moved;
  };

  void Enqueue(Task* task);
  // Starts a worker for `task` when the bound allows. REQUIRES: mu_ held.
  bool StartWorker(Task* task);
  // Takes the first waiting task off the queue. REQUIRES: mu_ held, a task
  // waiting.
  Task* PopFirst();
  // Counts the wait of a task queued at `queued`, taken by a worker now.
  void CountWait(std::chrono::steady_clock::time_point queued);
  // Whether the first waiting task may run with `busy` workers busy.
  // REQUIRES: mu_ held, a task waiting.
  bool MayRunFirst(std::size_t busy) const;
  // Gives the first waiting task to a new worker, or to an idle one, which
  // is returned with the task in `*task` to be woken outside the lock.
  // REQUIRES: mu_ held.
  Worker* DispatchFirst(Task** task);
  // Hands `task` to the idle worker `w` and wakes it. REQUIRES: not
  // holding mu_.
  static void Hand(Worker& w, Task* task);
  // Runs one task on `w` as a movable task.
  void Execute(Worker& w, Task* task);
  // The task of `w` was moved on: one worker more may start.
  void Moved(Worker& w);
  // A new worker, its first task `task` (may be null).
  std::unique_ptr<Worker> MakeWorker(Task* task);
  void Loop(Worker& w);
  // Runs `task`, then the queued ones, then puts `w` back among the idle
  // (unless the pool is ending). REQUIRES: not holding mu_.
  void RunTasks(Worker& w, Task* task);

  const std::size_t max_;
  const std::size_t unreserved_;  // max_ less the reserve
  const std::chrono::steady_clock::duration reserve_after_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Worker>> workers_;  // guarded by mu_
  std::vector<Worker*> idle_;                     // mu_; last idle at the back
  Task* head_ = nullptr;                          // mu_; the queue
  Task* tail_ = nullptr;                          // mu_
  bool joining_ = false;                          // mu_
  std::size_t moved_ = 0;  // mu_; workers held by a call their task left
  std::size_t busy_ = 0;   // mu_; workers with a task, less the moved
  const std::shared_ptr<WaitFigures> figures_ =
      std::make_shared<WaitFigures>();
  std::condition_variable back_cv_;  // a held worker came back
  bool joined_ = false;              // the thread calling Join only
};

}  // namespace itemgate::http::internal
