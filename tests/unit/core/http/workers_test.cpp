// The worker pool: every task runs once, no more threads than the bound,
// the queue drained by Join; a worker held by a call its task was moved
// away from makes room for another; a reserve worker takes only a task
// that has waited.
#include "core/http/internal/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/movable.h"

namespace itemgate::http::internal {
namespace {

using namespace std::chrono_literals;

// Tasks that block until released, counting how many run at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  int most = 0;

  void Pass() {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return open; });
    --running;
  }
  bool WaitRunning(int n) { return WaitRunningFor(n, 20s); }
  bool WaitRunningFor(int n, std::chrono::milliseconds most) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, most, [&] { return running == n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Workers, BlockingTasksBeyondTheBoundWaitTheirTurnAndAllRun) {
  constexpr int kBound = 4;
  constexpr int kTasks = 50;
  std::atomic<int> done{0};
  Gate gate;
  {
    Workers pool(kBound);
    for (int i = 0; i < kTasks; ++i) {
      pool.Post([&] {
        gate.Pass();
        done.fetch_add(1);
      });
    }
    ASSERT_TRUE(gate.WaitRunning(kBound));
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(pool.Started(), static_cast<std::size_t>(kBound));
    gate.Open();
    pool.Join();  // queued tasks run before the threads end
    EXPECT_EQ(done.load(), kTasks);
  }
  EXPECT_EQ(gate.most, kBound);
}

TEST(Workers, TasksPostedFromManyThreadsRunOnce) {
  constexpr int kPosters = 8;
  constexpr int kEach = 2000;
  std::atomic<int> sum{0};
  {
    Workers pool(6);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) pool.Post([&] { sum.fetch_add(1); });
      });
    }
    for (auto& t : posters) t.join();
  }  // the destructor joins
  EXPECT_EQ(sum.load(), kPosters * kEach);
}

// Two threads, one in reserve: with the other one stuck, a waiting task is
// taken by the reserve only once it has waited `after`, when the next task
// comes; otherwise it runs after the stuck one, on the same thread.
TEST(Workers, TheReserveTakesOnlyATaskThatHasWaited) {
  struct Case {
    const char* name;
    std::chrono::milliseconds after;
    bool reserve_serves;
  };
  for (const Case& c : {Case{"waited long enough", 50ms, true},
                        Case{"not yet", 1h, false}}) {
    SCOPED_TRACE(c.name);
    Gate stuck, second, third;
    Workers pool(2, 1, c.after);
    pool.Post([&] { stuck.Pass(); });
    ASSERT_TRUE(stuck.WaitRunning(1));
    pool.Post([&] { second.Pass(); });
    std::this_thread::sleep_for(100ms);
    pool.Post([&] { third.Pass(); });
    if (c.reserve_serves) {
      EXPECT_TRUE(second.WaitRunning(1));
    } else {
      EXPECT_FALSE(second.WaitRunningFor(1, 200ms));
    }
    // The third task, the last to come, never goes before the second.
    EXPECT_FALSE(third.WaitRunningFor(1, 50ms));
    EXPECT_EQ(pool.Started(), c.reserve_serves ? 2u : 1u);
    stuck.Open();
    second.Open();
    third.Open();
    pool.Join();
    EXPECT_EQ(second.most + third.most, 2);
  }
}

// A database call that does not come back until let go.
struct HeldCall : BesideWork {
  Gate gate;
  void Run() override { gate.Pass(); }
};

TEST(Workers, AWorkerHeldByALeftCallMakesRoomForTheNextTask) {
  auto call = std::make_shared<HeldCall>();
  std::promise<bool> first_beside;
  Gate second;
  Workers pool(1);
  pool.Post([&] { first_beside.set_value(RunBeside(call)); });
  ASSERT_TRUE(call->gate.WaitRunning(1));
  pool.Post([&] { second.Pass(); });
  // The only worker is busy: the second task waits until the first one is
  // moved on without its call.
  EXPECT_FALSE(second.WaitRunningFor(1, 200ms));
  ASSERT_TRUE(Release(*call));
  EXPECT_TRUE(second.WaitRunning(1));
  // The first task went on, elsewhere, without its call.
  auto went_on = first_beside.get_future();
  ASSERT_EQ(went_on.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(went_on.get());
  EXPECT_EQ(pool.Started(), 2u);
  second.Open();
  call->gate.Open();
  EXPECT_TRUE(pool.Join(std::chrono::steady_clock::now() + 20s));
}

}  // namespace
}  // namespace itemgate::http::internal
