// Movable tasks: a call run beside a task comes back on the task's own
// thread; released, the task goes on elsewhere while the call still runs,
// and neither side loses its state.
#include "core/base/movable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace itemgate {
namespace {

using namespace std::chrono_literals;

// A call that, when `hold`, waits until Let() (at most 20 s).
struct Call : BesideWork {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool running = false;
  bool let = false;
  std::thread::id ran_on;

  void Run() override {
    std::unique_lock lock(mu);
    ran_on = std::this_thread::get_id();
    running = true;
    cv.notify_all();
    if (hold) cv.wait_for(lock, 20s, [&] { return let; });
  }
  bool WaitRunning() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return running; });
  }
  void Let() {
    std::lock_guard lock(mu);
    let = true;
    cv.notify_all();
  }
};

// Runs `fn` as a movable task on this thread.
bool RunAsTask(std::function<void()> fn,
               const std::function<void()>* on_moved = nullptr) {
  return RunMovable(
      [](void* p) { (*static_cast<std::function<void()>*>(p))(); }, &fn,
      on_moved);
}

TEST(Movable, ACallThatComesBackRunsOnTheTasksOwnThread) {
  const auto me = std::this_thread::get_id();
  EXPECT_FALSE(InMovableTask());
  // Many tasks in a row reuse fibers; exceptions thrown and caught on a
  // fiber's stack unwind there.
  for (int i = 0; i < 500; ++i) {
    auto call = std::make_shared<Call>();
    bool beside = false;
    bool in_task = false;
    std::string caught;
    std::thread::id task_thread;
    const bool here = RunAsTask([&] {
      in_task = InMovableTask();
      try {
        throw std::runtime_error("on the fiber " + std::to_string(i));
      } catch (const std::exception& e) {
        caught = e.what();
      }
      beside = RunBeside(call);
      task_thread = std::this_thread::get_id();
    });
    ASSERT_TRUE(here) << i;
    ASSERT_TRUE(in_task) << i;
    ASSERT_TRUE(beside) << i;
    ASSERT_EQ(caught, "on the fiber " + std::to_string(i));
    ASSERT_EQ(call->ran_on, me) << i;
    ASSERT_EQ(task_thread, me) << i;
  }
  EXPECT_FALSE(InMovableTask());
  // Outside a task the call simply runs here.
  auto call = std::make_shared<Call>();
  EXPECT_TRUE(RunBeside(call));
  EXPECT_EQ(call->ran_on, me);
  EXPECT_FALSE(Release(*call));
}

TEST(Movable, AReleasedTaskGoesOnElsewhereWhileItsCallStillRuns) {
  auto held = std::make_shared<Call>();
  held->hold = true;
  auto later = std::make_shared<Call>();
  std::atomic<int> moved{0};
  const std::function<void()> on_moved = [&] { moved.fetch_add(1); };

  std::mutex mu;
  std::condition_variable cv;
  bool task_done = false;
  bool first = true;
  bool second = false;
  std::thread::id went_on_at;
  std::atomic<bool> host_back{false};
  std::atomic<bool> host_result{true};
  std::thread host([&] {
    host_result = RunAsTask(
        [&] {
          const std::string state = "kept across the move";
          first = RunBeside(held);
          went_on_at = std::this_thread::get_id();
          // A later call runs on the new host's own stack.
          second = RunBeside(later);
          std::lock_guard lock(mu);
          task_done = state == "kept across the move";
          cv.notify_all();
        },
        &on_moved);
    host_back = true;
  });
  ASSERT_TRUE(held->WaitRunning());
  ASSERT_TRUE(Release(*held));
  EXPECT_FALSE(Release(*held));  // once only
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return task_done; }));
  }
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(moved.load(), 1);
  EXPECT_NE(went_on_at, held->ran_on);
  EXPECT_EQ(later->ran_on, went_on_at);
  // The old host still runs the held call, and comes back when it ends.
  EXPECT_FALSE(host_back.load());
  held->Let();
  host.join();
  EXPECT_FALSE(host_result.load());
  // Released after it came back: nothing to move.
  EXPECT_FALSE(Release(*later));
}

}  // namespace
}  // namespace itemgate
