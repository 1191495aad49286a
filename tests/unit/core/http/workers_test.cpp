// The worker pool: every task runs once, no more threads than the bound,
// the queue drained by Join.
#include "core/http/internal/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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
  bool WaitRunning(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return running == n; });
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

}  // namespace
}  // namespace itemgate::http::internal
