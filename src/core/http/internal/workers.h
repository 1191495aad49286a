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
// Thread rule: Post is safe from any thread; Join and the destructor from
// one thread, after the last Post.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace itemgate::http::internal {

class Workers {
 public:
  // At most `threads` (at least 1) threads; the first starts at once.
  explicit Workers(std::size_t threads);
  // Joins when Join has not been called.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `fn()` on a worker. `fn` must not throw.
  template <class Fn>
  void Post(Fn fn) {
    Enqueue(new TaskOf<Fn>(std::move(fn)));
  }

  // Waits until every posted task has run, then ends the threads.
  void Join();

  // The threads started so far.
  std::size_t Started() const;

 private:
  struct Task {
    Task* next = nullptr;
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
  };

  void Enqueue(Task* task);
  void Loop(Worker& w);
  // Runs `task`, then the queued ones, then puts `w` back among the idle
  // (unless the pool is ending). REQUIRES: not holding mu_.
  void RunTasks(Worker& w, Task* task);

  const std::size_t max_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Worker>> workers_;  // guarded by mu_
  std::vector<Worker*> idle_;                     // mu_; last idle at the back
  Task* head_ = nullptr;                          // mu_; the queue
  Task* tail_ = nullptr;                          // mu_
  bool joining_ = false;                          // mu_
  bool joined_ = false;  // the thread calling Join only
};

}  // namespace itemgate::http::internal
