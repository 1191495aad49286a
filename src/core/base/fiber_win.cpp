// Platform file (Windows): fibers over the system's fiber calls. A thread
// becomes a fiber itself the first time it switches.
#include <windows.h>

#include <cstdlib>

#include "core/base/fiber.h"

namespace itemgate {

struct Fiber::State {
  void* handle = nullptr;
  bool made = false;       // made by Make (deleted with the object)
  bool converted = false;  // a thread made a fiber here (made back on exit)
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
  } else if (state_->converted) {
    ConvertFiberToThread();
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
  thread_local Fiber self(std::make_unique<State>());
  State& st = *self.state_;
  if (st.handle == nullptr) {
    if (IsThreadAFiber()) {
      st.handle = GetCurrentFiber();
    } else {
      st.handle = ConvertThreadToFiberEx(nullptr, FIBER_FLAG_FLOAT_SWITCH);
      st.converted = st.handle != nullptr;
    }
  }
  return self;
}

void SwitchFiber(Fiber& /*from*/, Fiber& to) { SwitchToFiber(to.state_->handle); }

}  // namespace itemgate
