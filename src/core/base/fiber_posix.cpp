// Platform file (POSIX): fibers over ucontext, stacks from mmap with a guard
// page below. Under AddressSanitizer every switch tells it which stack runs.
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>

#include "core/base/fiber.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define ITEMGATE_FIBER_ASAN 1
#endif

namespace itemgate {

struct Fiber::State {
  ucontext_t uc{};
  void* map = nullptr;  // the mapping of a made fiber (guard page first)
  std::size_t map_bytes = 0;
  const void* stack_bottom = nullptr;  // the usable stack, for the sanitizer
  std::size_t stack_bytes = 0;
  Entry entry = nullptr;
  void* arg = nullptr;
};

namespace {

std::size_t PageSize() {
  static const std::size_t page = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return page;
}

// makecontext passes int arguments only: the state's address in two halves.
void Trampoline(unsigned hi, unsigned lo) {
#if defined(ITEMGATE_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  const auto bits = (static_cast<std::uintptr_t>(hi) << 32) | lo;
  auto* st = reinterpret_cast<Fiber::State*>(bits);
  st->entry(st->arg);
  // An entry never returns; ending the thread here would be the only way on.
  abort();
}

}  // namespace

Fiber::Fiber(std::unique_ptr<State> state) : state_(std::move(state)) {}

Fiber::~Fiber() {
  if (state_ && state_->map != nullptr) munmap(state_->map, state_->map_bytes);
}

std::unique_ptr<Fiber> Fiber::Make(std::size_t stack_bytes, Entry entry,
                                   void* arg) {
  const std::size_t page = PageSize();
  const std::size_t usable = (stack_bytes + page - 1) / page * page;
  auto st = std::make_unique<State>();
  st->map_bytes = usable + page;
  st->map = mmap(nullptr, st->map_bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (st->map == MAP_FAILED) return nullptr;
  // An overflow faults on the guard page instead of writing past the stack.
  mprotect(st->map, page, PROT_NONE);
  st->stack_bottom = static_cast<char*>(st->map) + page;
  st->stack_bytes = usable;
  st->entry = entry;
  st->arg = arg;
  if (getcontext(&st->uc) != 0) {
    munmap(st->map, st->map_bytes);
    return nullptr;
  }
  st->uc.uc_stack.ss_sp = const_cast<void*>(st->stack_bottom);
  st->uc.uc_stack.ss_size = usable;
  st->uc.uc_link = nullptr;
  const auto bits = reinterpret_cast<std::uintptr_t>(st.get());
  makecontext(&st->uc, reinterpret_cast<void (*)()>(&Trampoline), 2,
              static_cast<unsigned>(bits >> 32),
              static_cast<unsigned>(bits & 0xffffffffu));
  return std::unique_ptr<Fiber>(new Fiber(std::move(st)));
}

Fiber& Fiber::OfThisThread() {
  thread_local Fiber self = [] {
    auto st = std::make_unique<State>();
#if defined(ITEMGATE_FIBER_ASAN) && defined(__GLIBC__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* bottom = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &bottom, &size) == 0) {
        st->stack_bottom = bottom;
        st->stack_bytes = size;
      }
      pthread_attr_destroy(&attr);
    }
#endif
    return Fiber(std::move(st));
  }();
  return self;
}

void SwitchFiber(Fiber& from, Fiber& to) {
#if defined(ITEMGATE_FIBER_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, to.state_->stack_bottom,
                                 to.state_->stack_bytes);
  swapcontext(&from.state_->uc, &to.state_->uc);
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
  swapcontext(&from.state_->uc, &to.state_->uc);
#endif
}

}  // namespace itemgate
