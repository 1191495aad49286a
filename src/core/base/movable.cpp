// Movable tasks over fibers: a task's fiber is hosted by a thread's own
// stack, which also runs the calls the task asks for beside it; a released
// task gets a new host thread.
#include "core/base/movable.h"

#include <system_error>
#include <thread>
#include <vector>

#include "core/base/fiber.h"

namespace itemgate {
namespace {

// A task's stack: as large as a thread's, reserved and committed as used.
constexpr std::size_t kStackBytes = 8u << 20;
// Idle fibers kept for reuse; more are freed.
constexpr std::size_t kKeptFibers = 256;

struct Movable {
  std::unique_ptr<Fiber> fiber;
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  bool finished = false;
  // Set by the thread hosting the task before it switches to it.
  Fiber* host = nullptr;
  const std::function<void()>* on_moved = nullptr;
  // The call the task asks its host to run.
  std::shared_ptr<BesideWork> pending;
};

// The task this thread's own stack is hosting right now, if any.
thread_local Movable* t_hosted = nullptr;

void Entry(void* p) {
  auto& m = *static_cast<Movable*>(p);
  for (;;) {
    m.fn(m.arg);
    m.finished = true;
    // Back to whichever thread hosts it now; reused from there.
    SwitchFiber(*m.fiber, *m.host);
  }
}

struct Idle {
  std::mutex mu;
  std::vector<Movable*> fibers;  // mu
};

Idle& IdleFibers() {
  static auto* idle = new Idle;  // lives on past the last thread
  return *idle;
}

Movable* TakeFiber() {
  {
    Idle& idle = IdleFibers();
    std::lock_guard lock(idle.mu);
    if (!idle.fibers.empty()) {
      Movable* m = idle.fibers.back();
      idle.fibers.pop_back();
      return m;
    }
  }
  auto m = std::make_unique<Movable>();
  m->fiber = Fiber::Make(kStackBytes, &Entry, m.get());
  return m->fiber ? m.release() : nullptr;
}

void GiveBack(Movable* m) {
  m->finished = false;
  m->fn = nullptr;
  m->arg = nullptr;
  m->host = nullptr;
  m->on_moved = nullptr;
  {
    Idle& idle = IdleFibers();
    std::lock_guard lock(idle.mu);
    if (idle.fibers.size() < kKeptFibers) {
      idle.fibers.push_back(m);
      return;
    }
  }
  delete m;
}

// Runs `m` on this thread's own stack, with the calls it asks for beside
// it, until it finishes (true) or is released while a call runs (false).
bool Host(Movable& m, const std::function<void()>* on_moved) {
  Fiber& self = Fiber::OfThisThread();
  for (;;) {
    m.host = &self;
    m.on_moved = on_moved;
    t_hosted = &m;
    SwitchFiber(self, *m.fiber);
    t_hosted = nullptr;
    if (m.finished) {
      GiveBack(&m);
      return true;
    }
    std::shared_ptr<BesideWork> work = std::move(m.pending);
    BesideWork::Mark& mark = work->mark;
    {
      std::lock_guard lock(mark.mu);
      mark.parked = &m;
    }
    work->Run();
    std::lock_guard lock(mark.mu);
    mark.done = true;
    mark.parked = nullptr;
    if (mark.released) return false;
  }
}

}  // namespace

bool RunMovable(void (*fn)(void*), void* arg,
                const std::function<void()>* on_moved) {
  Movable* m = t_hosted == nullptr ? TakeFiber() : nullptr;
  if (m == nullptr) {
    fn(arg);
    return true;
  }
  m->fn = fn;
  m->arg = arg;
  return Host(*m, on_moved);
}

bool InMovableTask() { return t_hosted != nullptr; }

bool RunBeside(const std::shared_ptr<BesideWork>& work) {
  Movable* m = t_hosted;
  if (m == nullptr) {
    work->Run();
    std::lock_guard lock(work->mark.mu);
    work->mark.done = true;
    return true;
  }
  // The host runs the call and switches back; or, released, a new host
  // switches back here while the call still runs.
  m->pending = work;
  SwitchFiber(*m->fiber, *m->host);
  std::lock_guard lock(work->mark.mu);
  return !work->mark.released;
}

bool Release(BesideWork& work) {
  BesideWork::Mark& mark = work.mark;
  std::lock_guard lock(mark.mu);
  if (mark.done || mark.released || mark.parked == nullptr) return false;
  auto* m = static_cast<Movable*>(mark.parked);
  const std::function<void()>* on_moved = m->on_moved;
  // Marked before the new host starts, and under the lock, so the old host
  // cannot finish the call and resume the task as well; and the old host
  // hears that it was left (on_moved) before it can come back.
  mark.released = true;
  try {
    std::thread([m] { Host(*m, nullptr); }).detach();
  } catch (const std::system_error&) {
    mark.released = false;
    return false;
  }
  if (on_moved != nullptr && *on_moved) (*on_moved)();
  return true;
}

}  // namespace itemgate
