// Movable tasks: work (a request's handler) run on a fiber of its own, so
// that when it waits for a call that may never come back (a database driver
// that ignores its cancel), the waiting can be given up and the task
// continued on another thread, while the call goes on, on the thread that
// started it. Nothing is handed between threads while the call comes back
// in time: it runs on the task's own thread.
//
//   // the worker:
//   if (!RunMovable(&Work, arg, &on_moved)) { /* moved; the call is done */ }
//   // deep inside Work:
//   auto call = std::make_shared<MyCall>();   // : BesideWork
//   if (!RunBeside(call)) { /* given up on: the call goes on elsewhere */ }
//   // on a watchdog thread, when the call takes too long:
//   Release(*call);
//
// Thread rule: RunMovable and RunBeside on the thread that runs them;
// Release from any thread. A task that may be moved keeps no pointer into a
// thread's own variables (thread_local) across RunBeside, and holds no lock
// whose owner is a thread (std::mutex) across it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace itemgate {

// A call run beside a movable task, on its thread's own stack.
class BesideWork {
 public:
  virtual ~BesideWork() = default;
  virtual void Run() = 0;

  // Kept by RunBeside and Release.
  struct Mark {
    std::mutex mu;
    void* parked = nullptr;  // mu; the task waiting for the call
    bool done = false;       // mu; Run has returned
    bool released = false;   // mu; the task was moved on without it
  };
  Mark mark;
};

// Runs fn(arg) as a movable task on this thread. True when it ended here;
// false when Release moved it to another thread, where it ends (this
// returns once the call it stopped waiting for is done). `on_moved` (may be
// null; must outlive this call) runs on the releasing thread when the task
// is moved, always before this returns false; it must not call Release.
// Without memory for a fiber, fn runs here as a plain call.
bool RunMovable(void (*fn)(void*), void* arg,
                const std::function<void()>* on_moved);

// Whether this thread is running a movable task.
bool InMovableTask();

// In a movable task: runs work->Run() on this thread's own stack. True when
// it returned; false when Release moved the task on first (the call then
// goes on, on this thread's stack, and owns a reference to `work`).
// Elsewhere: runs it here and gives true.
bool RunBeside(const std::shared_ptr<BesideWork>& work);

// Moves the task waiting for `work` in RunBeside on to a new thread at once.
// False (nothing changed) when no task waits for it any more, or no thread
// could be started.
bool Release(BesideWork& work);

}  // namespace itemgate
