// Request context: cancellation callbacks run once, from any thread.
#include "core/base/ctx.h"

#include <gtest/gtest.h>

#include <thread>

namespace itemgate {
namespace {

TEST(Ctx, CancelRunsRegisteredCallbacksOnce) {
  Ctx ctx;
  int runs = 0;
  auto id = ctx.OnCancel([&] { ++runs; });
  auto removed = ctx.OnCancel([&] { runs += 100; });
  ctx.RemoveOnCancel(removed);
  std::thread t([&] { ctx.Cancel(); });
  t.join();
  ctx.Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(ctx.Cancelled());
  ctx.RemoveOnCancel(id);
  // Registering after cancellation runs at once.
  ctx.OnCancel([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(Ctx, BackgroundIsNeverCancelledAndHasNoTrace) {
  EXPECT_FALSE(Ctx::Background().Cancelled());
  EXPECT_TRUE(Ctx::Background().TraceId().empty());
}

}  // namespace
}  // namespace itemgate
