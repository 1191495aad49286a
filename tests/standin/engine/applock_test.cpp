// The stand-in's application locks through the Engine interface: grants,
// time-outs, waits ended by a release or by the holder's disconnect,
// nesting, release errors and attention while waiting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>

#include "engine/engine.h"

namespace standin {
namespace {

std::atomic<bool> kNotCancelled{false};

class Locks {
 public:
  Locks() {
    static int counter = 0;
    path_ = ::testing::TempDir() + "standin_applock_" +
            std::to_string(::getpid()) + "_" + std::to_string(++counter) +
            ".db";
    Remove();
    std::string err;
    engine_ = Engine::Open(path_, EngineOptions{}, &err);
    EXPECT_TRUE(engine_) << err;
  }
  ~Locks() {
    engine_.reset();
    Remove();
  }
  Engine& e() { return *engine_; }

  struct Result {
    std::int64_t status = 0;
    int error = 0;  // the error number sent, 0: none
    std::string message;
    bool cancelled = false;
  };
  // Runs `call` (an EXEC of either procedure) as the service does, inside
  // sp_executesql with the status read back by a SELECT.
  Result Exec(std::uint64_t connection, const std::string& call,
              const std::atomic<bool>& cancel = kNotCancelled) {
    Outcome out = engine_->ExecuteSql(
        connection, "DECLARE @r int; EXEC @r = " + call + "; SELECT @r", "", {},
        cancel);
    Result r;
    r.cancelled = out.cancelled;
    for (const StatementOutcome& s : out.statements) {
      if (s.error && !r.error) {
        r.error = s.error->number;
        r.message = s.error->message;
      }
      if (s.result && !s.result->rows.empty())
        r.status = std::get<std::int64_t>(s.result->rows[0][0]);
    }
    return r;
  }
  Result Get(std::uint64_t connection, int timeout_ms,
             const std::string& resource = "itemgate:t_item_info") {
    return Exec(connection, "sp_getapplock @Resource = N'" + resource +
                                "', @LockMode = 'Exclusive', @LockOwner = "
                                "'Session', @LockTimeout = " +
                                std::to_string(timeout_ms));
  }
  Result Release(std::uint64_t connection,
                 const std::string& resource = "itemgate:t_item_info") {
    return Exec(connection, "sp_releaseapplock @Resource = N'" + resource +
                                "', @LockOwner = 'Session'");
  }

 private:
  void Remove() {
    for (const char* suffix : {"", "-wal", "-shm"})
      std::remove((path_ + suffix).c_str());
  }
  std::string path_;
  std::unique_ptr<Engine> engine_;
};

TEST(StandinAppLock, ExclusiveLockIsGrantedToOneSessionAtATime) {
  Locks db;
  EXPECT_EQ(db.Get(1, 0).status, 0);
  // Another session: refused at once, or after its time-out, with the
  // server's message.
  for (int timeout : {0, 50}) {
    Locks::Result r = db.Get(2, timeout);
    EXPECT_EQ(r.status, -1) << timeout;
    EXPECT_EQ(r.error, 1222) << timeout;
    EXPECT_EQ(r.message, "Lock request time out period exceeded.") << timeout;
  }
  // Another resource is free; the holder may take its own lock again and
  // must then release it twice.
  EXPECT_EQ(db.Get(2, 0, "other").status, 0);
  EXPECT_EQ(db.Get(1, 0).status, 0);
  EXPECT_EQ(db.Release(1).status, 0);
  EXPECT_EQ(db.Get(2, 0).status, -1);
  EXPECT_EQ(db.Release(1).status, 0);
  EXPECT_EQ(db.Get(2, 0).status, 0);
}

TEST(StandinAppLock, AWaiterIsGrantedWhenTheHolderReleasesOrDisconnects) {
  Locks db;
  struct Case {
    const char* name;
    bool disconnect;  // else: sp_releaseapplock
  };
  for (const Case c : {Case{"release", false}, Case{"disconnect", true}}) {
    ASSERT_EQ(db.Get(1, 0).status, 0) << c.name;
    // Waits without a time limit until the holder lets go.
    auto waiter = std::async(std::launch::async, [&] { return db.Get(2, -1); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)),
              std::future_status::timeout)
        << c.name;
    if (c.disconnect) {
      db.e().OnTransaction(1, Engine::TransactionEvent::kDisconnect);
    } else {
      EXPECT_EQ(db.Release(1).status, 0) << c.name;
    }
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)),
              std::future_status::ready)
        << c.name;
    Locks::Result r = waiter.get();
    EXPECT_EQ(r.status, 1) << c.name << ": granted after waiting";
    EXPECT_EQ(r.error, 0) << c.name;
    db.e().OnTransaction(2, Engine::TransactionEvent::kDisconnect);
  }
}

TEST(StandinAppLock, AttentionEndsTheWait) {
  Locks db;
  ASSERT_EQ(db.Get(1, 0).status, 0);
  std::atomic<bool> cancel{false};
  auto waiter = std::async(std::launch::async, [&] {
    return db.Exec(2,
                   "sp_getapplock @Resource = N'itemgate:t_item_info', "
                   "@LockMode = 'Exclusive', "
                   "@LockOwner = 'Session', @LockTimeout = -1",
                   cancel);
  });
  cancel = true;
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)),
            std::future_status::ready);
  EXPECT_TRUE(waiter.get().cancelled);
  // The cancelled request took nothing.
  EXPECT_EQ(db.Release(1).status, 0);
  EXPECT_EQ(db.Get(3, 0).status, 0);
}

TEST(StandinAppLock, MalformedCallsAndReleasesOfLocksNotHeldAreErrors) {
  Locks db;
  struct Case {
    const char* call;
    int error;
  };
  const Case cases[] = {
      {"sp_releaseapplock @Resource = N'x', @LockOwner = 'Session'", 1223},
      {"sp_getapplock @Resource = N'x', @LockOwner = 'Session'", 201},
      {"sp_getapplock @Resource = N'x', @LockMode = 'Exclusive', @LockOwner = "
       "'Transaction'",
       50000},
      {"sp_getapplock @Resource = N'x', @LockMode = 'Sideways', @LockOwner = "
       "'Session'",
       50000},
      {"sp_getapplock @Resource = N'x', @LockMode = 'Exclusive', @Colour = "
       "'red'",
       8145},
  };
  for (const Case& c : cases) {
    Locks::Result r = db.Exec(1, c.call);
    EXPECT_EQ(r.error, c.error) << c.call << ": " << r.message;
    EXPECT_EQ(r.status, -999) << c.call;
  }
  // Positional arguments, and a plain batch without a status.
  EXPECT_EQ(db.Exec(1, "sp_getapplock 'y', 'Shared', 'Session', 0").status, 0);
  EXPECT_EQ(db.Exec(2, "sp_getapplock 'y', 'Shared', 'Session', 0").status, 0);
  EXPECT_EQ(db.Exec(3, "sp_getapplock 'y', 'Exclusive', 'Session', 0").status,
            -1);
  Outcome out =
      db.e().Batch(1, "EXEC sp_releaseapplock 'y', 'Session'", kNotCancelled);
  ASSERT_EQ(out.statements.size(), 1u);
  EXPECT_FALSE(out.statements[0].error);
}

}  // namespace
}  // namespace standin
