// The worker pool of the HTTP server: last-idle-first hand-off, threads
// started on demand.
#include "core/http/internal/workers.h"

#include <algorithm>
#include <system_error>

#include "core/base/movable.h"

namespace itemgate::http::internal {

Workers::Workers(std::size_t threads, std::size_t reserve,
                 std::chrono::steady_clock::duration reserve_after)
    : max_(std::max<std::size_t>(threads, 1)),
      unreserved_(max_ - std::min(reserve, max_ - 1)),
      reserve_after_(reserve_after) {
  auto w = MakeWorker(nullptr);
  Worker* p = w.get();
  std::lock_guard lock(mu_);
  workers_.push_back(std::move(w));
  // The first worker's loop finds no task and waits; it is idle from now.
  idle_.push_back(p);
}

Workers::~Workers() {
  if (!joined_) Join();
}

std::unique_ptr<Workers::Worker> Workers::MakeWorker(Task* task) {
  auto w = std::make_unique<Worker>();
  Worker* p = w.get();
  p->task = task;
  p->on_moved = [this, p] { Moved(*p); };
  p->thread = std::thread([this, p] { Loop(*p); });
  return w;
}

std::size_t Workers::Started() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

bool Workers::StartWorker(Task* task) {
  if (workers_.size() - moved_ >= max_) return false;
  try {
    workers_.push_back(MakeWorker(task));
  } catch (const std::system_error&) {
    // No thread now (out of memory or of threads): the task waits for a
    // worker of those already running.
    return false;
  }
  return true;
}

Workers::Task* Workers::PopFirst() {
  Task* first = head_;
  head_ = first->next;
  if (head_ == nullptr) tail_ = nullptr;
  first->next = nullptr;
  return first;
}

void Workers::CountWait(std::chrono::steady_clock::time_point queued) {
  const auto waited = std::chrono::steady_clock::now() - queued;
  figures_->waiting.fetch_sub(1, std::memory_order_relaxed);
  figures_->wait_ns.fetch_add(
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()),
      std::memory_order_relaxed);
}

bool Workers::MayRunFirst(std::size_t busy) const {
  if (busy < unreserved_) return true;
  return busy < max_ &&
         std::chrono::steady_clock::now() - head_->queued >= reserve_after_;
}

Workers::Worker* Workers::DispatchFirst(Task** task) {
  if (head_ == nullptr || !MayRunFirst(busy_)) return nullptr;
  // Off the queue before a new worker may run (and free) it.
  Task* first = PopFirst();
  const auto queued = first->queued;
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    ++busy_;
    CountWait(queued);
    *task = first;
    return w;
  }
  if (StartWorker(first)) {
    ++busy_;
    CountWait(queued);
    return nullptr;
  }
  // It waits, first, for a worker of those already running.
  first->next = head_;
  head_ = first;
  if (tail_ == nullptr) tail_ = first;
  return nullptr;
}

void Workers::Hand(Worker& w, Task* task) {
  {
    std::lock_guard lock(w.mu);
    w.task = task;
  }
  w.cv.notify_one();
}

void Workers::Enqueue(Task* task) {
  Worker* w = nullptr;
  Task* handed = nullptr;
  {
    std::lock_guard lock(mu_);
    task->queued = std::chrono::steady_clock::now();
    figures_->waiting.fetch_add(1, std::memory_order_relaxed);
    if (tail_ != nullptr) {
      tail_->next = task;
    } else {
      head_ = task;
    }
    tail_ = task;
    w = DispatchFirst(&handed);
  }
  if (w != nullptr) Hand(*w, handed);
}

void Workers::Moved(Worker& w) {
  Worker* idle = nullptr;
  Task* handed = nullptr;
  {
    std::lock_guard lock(mu_);
    w.moved = true;
    ++moved_;
    --busy_;
    // The first waiting task need not wait for the call to come back.
    if (!joining_) idle = DispatchFirst(&handed);
  }
  if (idle != nullptr) Hand(*idle, handed);
}

void Workers::Execute(Worker& w, Task* task) {
  constexpr auto run = [](void* p) {
    auto* t = static_cast<Task*>(p);
    t->Run();
    delete t;
  };
  if (!RunMovable(run, task, &w.on_moved)) {
    {
      std::lock_guard lock(mu_);
      w.moved = false;
      --moved_;
      ++busy_;
    }
    back_cv_.notify_all();
  }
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
    Execute(w, task);
    std::lock_guard lock(mu_);
    // Counted among the busy itself, this worker goes on with the first
    // waiting task unless it is one too many (a reserve worker, or one back
    // from a left call); the queue is run empty before the threads end.
    if (head_ != nullptr && (joining_ || MayRunFirst(busy_ - 1))) {
      task = PopFirst();
      CountWait(task->queued);
    } else {
      task = nullptr;
      --busy_;
      if (!joining_) idle_.push_back(&w);
    }
  }
}

bool Workers::Join(std::chrono::steady_clock::time_point held_until) {
  if (joined_) return true;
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
  {
    std::unique_lock lock(mu_);
    back_cv_.wait_until(lock, held_until, [&] { return moved_ == 0; });
  }
  bool all_joined = true;
  for (Worker* w : all) {
    bool held = false;
    {
      std::lock_guard lock(mu_);
      held = w->moved;
    }
    if (held) {
      // Its call may take as long as the driver's own time limit.
      w->thread.detach();
      all_joined = false;
    } else if (w->thread.joinable()) {
      w->thread.join();
    }
  }
  return all_joined;
}

}  // namespace itemgate::http::internal
