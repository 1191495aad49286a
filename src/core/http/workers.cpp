// The worker pool of the HTTP server: last-idle-first hand-off, threads
// started on demand.
#include "core/http/internal/workers.h"

#include <algorithm>
#include <system_error>

namespace itemgate::http::internal {

Workers::Workers(std::size_t threads)
    : max_(std::max<std::size_t>(threads, 1)) {
  auto w = std::make_unique<Worker>();
  Worker* p = w.get();
  std::lock_guard lock(mu_);
  w->thread = std::thread([this, p] { Loop(*p); });
  workers_.push_back(std::move(w));
  // The first worker's loop finds no task and waits; it is idle from now.
  idle_.push_back(p);
}

Workers::~Workers() {
  if (!joined_) Join();
}

std::size_t Workers::Started() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void Workers::Enqueue(Task* task) {
  Worker* w = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
    } else if (workers_.size() < max_) {
      auto fresh = std::make_unique<Worker>();
      Worker* p = fresh.get();
      p->task = task;
      try {
        p->thread = std::thread([this, p] { Loop(*p); });
        workers_.push_back(std::move(fresh));
        return;
      } catch (const std::system_error&) {
        // No thread now (out of memory or of threads): the task waits for
        // a worker of those already running.
        p->task = nullptr;
      }
    }
    if (w == nullptr) {
      if (tail_ != nullptr) {
        tail_->next = task;
      } else {
        head_ = task;
      }
      tail_ = task;
      return;
    }
  }
  {
    std::lock_guard lock(w->mu);
    w->task = task;
  }
  w->cv.notify_one();
}

void Workers::Loop(Worker& w) {
  for (;;) {
    Task* task = nullptr;
    {
      std::unique_lock lock(w.mu);
      w.cv.wait(lock, [&] { return w.task != nullptr || w.stop; });
      if (w.task == nullptr) return;
      task = w.task;
      w.task = nullptr;
    }
    RunTasks(w, task);
  }
}

void Workers::RunTasks(Worker& w, Task* task) {
  while (task != nullptr) {
    task->Run();
    delete task;
    std::lock_guard lock(mu_);
    task = head_;
    if (task != nullptr) {
      head_ = task->next;
      if (head_ == nullptr) tail_ = nullptr;
      task->next = nullptr;
    } else if (!joining_) {
      idle_.push_back(&w);
    }
  }
}

void Workers::Join() {
  if (joined_) return;
  joined_ = true;
  std::vector<Worker*> all;
  {
    std::lock_guard lock(mu_);
    joining_ = true;
    for (auto& w : workers_) all.push_back(w.get());
  }
  // A busy worker runs the queue empty before it looks at its stop mark.
  for (Worker* w : all) {
    {
      std::lock_guard lock(w->mu);
      w->stop = true;
    }
    w->cv.notify_one();
  }
  for (Worker* w : all) {
    if (w->thread.joinable()) w->thread.join();
  }
}

}  // namespace itemgate::http::internal
