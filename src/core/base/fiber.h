// Fiber: an execution context with a stack of its own, switched to and from
// by hand on whichever thread is running. The operating system's calls
// (ucontext on POSIX, fibers on Windows) sit in the platform pair
// fiber_posix.cpp / fiber_win.cpp; Boost.Context does the same, but its
// compiled part is not available to the Windows build, and the two calls
// per system it would wrap are all that is needed here.
//
//   auto f = Fiber::Make(kStack, &Entry, &state);   // Entry never returns
//   SwitchFiber(Fiber::OfThisThread(), *f);         // runs Entry until it
//                                                   // switches back
//
// Thread rule: a fiber runs on one thread at a time; any thread may switch
// to a fiber that is not running (it then continues on that thread, with
// that thread's thread-local variables).
#pragma once

#include <cstddef>
#include <memory>

namespace itemgate {

class Fiber {
 public:
  using Entry = void (*)(void* arg);

  // A fiber with a stack of `stack_bytes` that runs entry(arg) when first
  // switched to; entry must never return (it switches away instead). Null
  // when the system gives no memory for the stack.
  static std::unique_ptr<Fiber> Make(std::size_t stack_bytes, Entry entry,
                                     void* arg);
  // The calling thread's own context, made on first use; lives as long as
  // the thread. Switching to it resumes the thread's own stack.
  static Fiber& OfThisThread();

  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  struct State;  // the platform's

 private:
  friend void SwitchFiber(Fiber& from, Fiber& to);
  explicit Fiber(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Saves the running context into `from` and runs `to`; returns when some
// thread switches back to `from`.
// REQUIRES: `from` is the running context; `to` is not running.
void SwitchFiber(Fiber& from, Fiber& to);

}  // namespace itemgate
