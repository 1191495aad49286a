// Platform file (Windows): fibers over the system's fiber calls. A thread
// becomes a fiber itself the first time it switches.
#include <windows.h>

#include <cstdlib>

#include "core/base/fiber.h"

namespace itemgate {

struct Fiber::State {
  void* handle = nullptr;
  bool made = false;  // made by Make (deleted with the object)
  Entry entry = nullptr;
  void* arg = nullptr;
};

namespace {

void CALLBACK Start(void* p) {
  auto* st = static_cast<Fiber::State*>(p);
  st->entry(st->arg);
  // An entry never returns; returning here would end the thread.
  std::abort();
}

}  // namespace

Fiber::Fiber(std::unique_ptr<State> state) : state_(std::move(state)) {}

Fiber::~Fiber() {
  if (!state_) return;
  if (state_->made && state_->handle != nullptr) {
    DeleteFiber(state_->handle);
  }
}

std::unique_ptr<Fiber> Fiber::Make(std::size_t stack_bytes, Entry entry,
                                   void* arg) {
  auto st = std::make_unique<State>();
  st->made = true;
  st->entry = entry;
  st->arg = arg;
  // Reserved, committed as it is used.
  st->handle = CreateFiberEx(64 * 1024, stack_bytes, FIBER_FLAG_FLOAT_SWITCH,
                             &Start, st.get());
  if (st->handle == nullptr) return nullptr;
  return std::unique_ptr<Fiber>(new Fiber(std::move(st)));
}

Fiber& Fiber::OfThisThread() {
  // Kept past the thread's end on purpose (a few bytes per thread that ever
  // hosted a task): the C runtime here may free a thread's variables before
  // it runs their destructors, so none is given one.
  thread_local Fiber* self = nullptr;
  if (self == nullptr) {
    auto st = std::make_unique<State>();
    st->handle = IsThreadAFiber()
                     ? GetCurrentFiber()
                     : ConvertThreadToFiberEx(nullptr, FIBER_FLAG_FLOAT_SWITCH);
    self = new Fiber(std::move(st));
  }
  return *self;
}

void SwitchFiber(Fiber& /*from*/, Fiber& to) {
  SwitchToFiber(to.state_->handle);
}

}  // namespace itemgate
