// The watch thread of driver calls' time limits. A statement only adds and
// removes its entry: the thread is woken only for a deadline earlier than
// the one it sleeps until, which with one time limit for all statements is
// only after it fell asleep with nothing to watch.
#include "core/db/internal/deadline_watch.h"

#include <system_error>
#include <thread>

#include "core/base/movable.h"
#include "core/db/internal/driver_call.h"

namespace itemgate::db::internal {

struct DeadlineWatch::Entry {
  std::shared_ptr<DriverCall> call;
  Clock::time_point deadline;
  Clock::duration grace{};
  bool cancelled = false;  // the deadline passed; next comes the grace's end
  Key key;                 // the watch's mu_
  bool watched = false;    // the watch's mu_
  bool forgotten = false;  // the watch's mu_
};

namespace {

// At the deadline: the statement is cancelled; the driver should come back
// with it at once.
void TimeOut(DriverCall& c) {
  std::lock_guard lock(c.mu);
  if (c.done) return;
  c.timed_out = true;
  if (c.running) c.running->Cancel();
}

// At the grace's end: the request goes on without the call, which then
// closes its connection (its state is unknown) when the driver returns.
// False when the request could not be moved on yet (no thread now, or the
// call only just began to wait): it is tried again a little later.
bool GiveUp(DriverCall& c) {
  {
    std::lock_guard lock(c.mu);
    if (c.done) return true;
    c.abandoned = true;
  }
  if (Release(c)) return true;
  std::lock_guard lock(c.mu);
  return c.done;
}

// How soon a request that could not be moved on is tried again.
constexpr auto kGiveUpAgain = std::chrono::milliseconds(20);

}  // namespace

DeadlineWatch& DeadlineWatch::Get() {
  static auto* watch = new DeadlineWatch();  // its thread runs to the end
  return *watch;
}

void DeadlineWatch::Schedule(const std::shared_ptr<Entry>& e,
                             Clock::time_point at) {
  e->key = {at, next_id_++};
  e->watched = true;
  due_.emplace(e->key, e);
  if (at < wakes_ && wakes_ != Clock::time_point::min()) {
    wakes_ = Clock::time_point::min();
    cv_.notify_one();
  }
}

std::shared_ptr<DeadlineWatch::Entry> DeadlineWatch::Watch(
    std::shared_ptr<DriverCall> call, Clock::time_point deadline,
    Clock::duration grace) {
  auto e = std::make_shared<Entry>();
  e->call = std::move(call);
  e->deadline = deadline;
  e->grace = grace;
  std::lock_guard lock(mu_);
  if (!started_) {
    try {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
      return nullptr;  // tried again with the next statement
    }
  }
  Schedule(e, deadline);
  return e;
}

void DeadlineWatch::Forget(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mu_);
  entry->forgotten = true;
  if (entry->watched) {
    due_.erase(entry->key);
    entry->watched = false;
  }
}

void DeadlineWatch::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (due_.empty()) {
      wakes_ = Clock::time_point::max();
      cv_.wait(lock, [&] { return !due_.empty(); });
      wakes_ = Clock::time_point::min();
      continue;
    }
    const auto first = due_.begin();
    const Clock::time_point at = first->first.first;
    if (at > Clock::now()) {
      wakes_ = at;
      cv_.wait_until(lock, at);
      wakes_ = Clock::time_point::min();
      continue;
    }
    std::shared_ptr<Entry> e = std::move(first->second);
    due_.erase(first);
    e->watched = false;
    const bool give_up = e->cancelled;
    if (!give_up) {
      e->cancelled = true;
      Schedule(e, e->deadline + e->grace);
    }
    std::shared_ptr<DriverCall> call = e->call;
    lock.unlock();
    bool again = false;
    if (give_up) {
      again = !GiveUp(*call);
    } else {
      TimeOut(*call);
    }
    lock.lock();
    // Unless the request stopped watching meanwhile.
    if (again && !e->forgotten) Schedule(e, Clock::now() + kGiveUpAgain);
  }
}

}  // namespace itemgate::db::internal
