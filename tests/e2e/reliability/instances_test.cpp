// Several itemgate processes writing to one database: with the database
// write lock they take turns (distinct item codes, every item with its one
// stock row); without it they collide. The lock is released after every add,
// failed or not, and a connection whose release failed is not used again.
// Platform: POSIX (the stand-in is Linux-only).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace itemgate::reliability {
namespace {

const std::string kOk = R"({"code":200,"data":null,"message":"OK"})";

std::string WithLock(int db_port, const std::string& mode,
                     const std::string& db_extra = "") {
  return ConfigFor(db_port, "", db_extra) + "\n[catalogue]\nwriteLock = \"" +
         mode + "\"\n";
}

std::string One(const dbtest::Standin& db, const std::string& sql) {
  auto rows = db.Sql(sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// A client of the stand-in holding the catalogue's write lock, as another
// itemgate process would.
class Holder {
 public:
  explicit Holder(const dbtest::Standin& s) {
    db::SectionInput in;
    in.section = std::make_shared<const config::Value>(
        dbtest::SectionFor(s, {{"execTimeout", "5s"}}));
    auto opened = db::Database::Open(in, "default");
    if (opened) db_ = std::move(*opened);
  }
  // The lock's error text; "" when it was granted.
  std::string Lock() {
    if (!db_) return "no database handle";
    tx_ = db_->Begin();
    Ctx ctx;
    Error e = tx_->LockSession(ctx, "itemgate:t_item_info");
    return e ? e.FullText() : "";
  }
  void Unlock() { tx_.reset(); }

 private:
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<db::Tx> tx_;
};

TEST(Instances, TwoProcessesAddingAtOnceTakeTurnsOnlyWithTheDatabaseLock) {
  auto db = dbtest::Standin::Start();
  ASSERT_TRUE(db);
  // Each add spends a while between reading the highest code and its
  // commit, so that two processes without the lock overlap there.
  db->Fault("INSERT INTO t_item_info", 0, "", 15);
  struct Case {
    std::string mode;
    bool takes_turns;
  };
  for (const Case& c : {Case{"database", true}, Case{"process", false}}) {
    const std::int64_t mark = db->Mark();
    std::optional<e2e::Server> servers[2] = {
        e2e::StartItemgate(ITEMGATE_BIN, WithLock(db->port(), c.mode)),
        e2e::StartItemgate(ITEMGATE_BIN, WithLock(db->port(), c.mode))};
    ASSERT_TRUE(servers[0] && servers[1]) << c.mode;
    constexpr int kEach = 100;
    std::atomic<int> ready{0};
    std::vector<std::string> answers[2];
    std::vector<std::thread> clients;
    for (int p = 0; p < 2; ++p) {
      clients.emplace_back([&, p] {
        // Both begin at the same moment (bounded wait).
        ++ready;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (ready.load() < 2 && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        for (int i = 0; i < kEach; ++i) {
          const std::string barcode =
              c.mode + "-" + std::to_string(p) + "-" + std::to_string(i);
          answers[p].push_back(
              PostJson(servers[p]->port, "/articulo/add",
                       R"({"barcode":")" + barcode + R"(","unitsinstock":"3"})")
                  .body);
        }
      });
    }
    for (auto& t : clients) t.join();

    int ok = 0, duplicate_code = 0;
    for (const auto& list : answers) {
      for (const std::string& a : list) {
        if (a == kOk) {
          ++ok;
        } else if (a.starts_with(R"({"code":52,)") &&
                   a.find("UNIQUE KEY") != std::string::npos) {
          ++duplicate_code;
        } else {
          ADD_FAILURE() << c.mode << ": unexpected answer " << a;
        }
      }
    }
    const std::string like = "tm LIKE '" + c.mode + "-%'";
    // Whatever was written is whole: one stock row per item, distinct codes.
    EXPECT_EQ(One(*db, "SELECT count(*) FROM t_item_info WHERE " + like),
              std::to_string(ok))
        << c.mode;
    EXPECT_EQ(
        One(*db,
            "SELECT count(DISTINCT \"sx#\") FROM t_item_info WHERE " + like),
        std::to_string(ok))
        << c.mode;
    EXPECT_EQ(One(*db, "SELECT count(*) FROM t_item_info i WHERE " + like +
                           " AND (SELECT count(*) FROM t_item_storage s WHERE "
                           "s.\"ks#\" = i.\"sx#\") = 1"),
              std::to_string(ok))
        << c.mode;
    int locks = 0, releases = 0;
    for (const auto& e : db->After(mark)) {
      if (e.statement.find("sp_getapplock") != std::string::npos) ++locks;
      if (e.statement.find("sp_releaseapplock") != std::string::npos)
        ++releases;
    }
    if (c.takes_turns) {
      EXPECT_EQ(ok, 2 * kEach) << c.mode;
      EXPECT_EQ(locks, 2 * kEach) << c.mode;
      EXPECT_EQ(releases, 2 * kEach) << c.mode;
    } else {
      // Why the setting exists: the two processes picked the same code,
      // and the second insert was refused.
      EXPECT_GT(duplicate_code, 0)
          << c.mode << ": no collision in " << 2 * kEach << " adds";
      EXPECT_EQ(ok + duplicate_code, 2 * kEach) << c.mode;
      EXPECT_EQ(locks + releases, 0)
          << c.mode << ": nothing more is sent by default";
    }
    std::cout << "[ INFO     ] writeLock " << c.mode << ": " << ok << " of "
              << 2 * kEach << " adds written, " << duplicate_code
              << " refused for a duplicate item code\n";
  }
}

TEST(Instances, ALockNotGrantedInTimeIsCode52AndWritesNothing) {
  auto db = dbtest::Standin::Start();
  ASSERT_TRUE(db);
  auto server = e2e::StartItemgate(
      ITEMGATE_BIN, WithLock(db->port(), "database", "execTimeout = \"1s\""));
  ASSERT_TRUE(server);
  Holder other(*db);
  ASSERT_EQ(other.Lock(), "");
  for (const char* route : {"/articulo/add", "/articulo/update"}) {
    const std::string name_before =
        One(*db, "SELECT na FROM t_item_info WHERE \"sx#\" = 1");
    const std::string body =
        std::string(route) == "/articulo/add"
            ? R"({"barcode":"LOCKED-1","unitsinstock":"3"})"
            : R"({"productid":"1","productname":"Locked out","unitsinstock":"3"})";
    const std::string a = PostJson(server->port, route, body).body;
    EXPECT_TRUE(a.starts_with(R"({"code":52,)")) << route << ": " << a;
    EXPECT_NE(a.find("@LockTimeout = 1000; SELECT @r: mssql: Lock request time "
                     "out period exceeded."),
              std::string::npos)
        << route << ": " << a;
    EXPECT_EQ(
        One(*db, "SELECT count(*) FROM t_item_info WHERE tm = 'LOCKED-1'"), "0")
        << route;
    EXPECT_EQ(One(*db, "SELECT na FROM t_item_info WHERE \"sx#\" = 1"),
              name_before)
        << route;
  }
  // Once the other process lets go, both go through.
  other.Unlock();
  EXPECT_EQ(PostJson(server->port, "/articulo/add",
                     R"({"barcode":"LOCKED-1","unitsinstock":"3"})")
                .body,
            kOk);
  EXPECT_EQ(
      PostJson(
          server->port, "/articulo/update",
          R"({"productid":"1","productname":"Unlocked","unitsinstock":"4"})")
          .body,
      kOk);
  EXPECT_EQ(One(*db, "SELECT na FROM t_item_info WHERE \"sx#\" = 1"),
            "Unlocked");
}

TEST(Instances, AnUnknownWriteLockFailsTheStart) {
  e2e::TempDir dir;
  dir.Write("config.toml",
            "[server]\naddress = \"127.0.0.1:0\"\n\n[catalogue]\nwriteLock = "
            "\"table\"\n");
  auto p = e2e::Process::Start({ITEMGATE_BIN},
                               {"ITEMGATE_CONFIG_PATH=" + dir.path()});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(20s), 1);
  EXPECT_NE(p->Output().find(
                "invalid value \"table\" for catalogue setting \"writeLock\": "
                "expected process or database"),
            std::string::npos)
      << p->Output();
}

TEST(Instances,
     TheLockIsGivenBackAfterAFailureAndItsConnectionDroppedWhenReleaseFails) {
  auto db = dbtest::Standin::Start();
  ASSERT_TRUE(db);
  // One connection is enough: the whole add runs on the one holding the
  // lock.
  auto server = e2e::StartItemgate(
      ITEMGATE_BIN, WithLock(db->port(), "database", "maxOpen = 1"));
  ASSERT_TRUE(server);
  struct Case {
    std::string name;
    std::string match;  // the statement that fails
    bool answer_ok;     // the add itself is written
    bool closed;        // its connection is closed, never used again
  };
  const std::vector<Case> cases = {
      {"stock insert fails", "INSERT INTO t_item_storage", false, false},
      {"release fails", "sp_releaseapplock", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string barcode = "FREE-" + std::to_string(++n);
    db->Fault(c.match, 50000, "injected fault", 0, 0, 1);
    const std::int64_t mark = db->Mark();
    const std::string a =
        PostJson(server->port, "/articulo/add",
                 R"({"barcode":")" + barcode + R"(","unitsinstock":"3"})")
            .body;
    EXPECT_EQ(a == kOk, c.answer_ok) << c.name << ": " << a;
    db->ClearFaults();
    std::int64_t lock_conn = -1, release_conn = -1;
    for (const auto& e : db->After(mark)) {
      if (e.statement.find("sp_getapplock") != std::string::npos &&
          lock_conn < 0)
        lock_conn = e.connection;
      if (e.statement.find("sp_releaseapplock") != std::string::npos)
        release_conn = e.connection;
    }
    EXPECT_EQ(release_conn, lock_conn)
        << c.name << ": released on the connection that took it";
    // Another process gets the lock at once: it was released, or its
    // connection closed.
    Holder other(*db);
    EXPECT_EQ(other.Lock(), "") << c.name;
    other.Unlock();

    // A connection whose release failed is not used again.
    const std::int64_t next = db->Mark();
    EXPECT_EQ(PostJson(server->port, "/articulo/add",
                       R"({"barcode":")" + barcode + R"(-again"})")
                  .body,
              kOk)
        << c.name;
    std::int64_t next_conn = -1;
    for (const auto& e : db->After(next)) {
      if (e.statement.find("sp_getapplock") != std::string::npos)
        next_conn = e.connection;
    }
    EXPECT_GT(next_conn, 0) << c.name;
    for (const auto& e : db->After(next, /*with_catalogue=*/true)) {
      EXPECT_EQ(e.connection, next_conn) << c.name << ": " << e.statement;
    }
    if (c.closed) {
      EXPECT_NE(next_conn, lock_conn) << c.name;
    }
  }
}

}  // namespace
}  // namespace itemgate::reliability
