// Making the database handle: node choice at creation, the driver type,
// the database logger, and the failure without any configuration file.
// Nothing here connects; the first statement would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <filesystem>

#include "core/config/format.h"
#include "core/config/reader.h"
#include "core/db/database.h"

namespace itemgate::db {
namespace {

SectionInput Section(std::string_view yaml) {
  auto tree = config::ParseContent(yaml, config::Format::kYaml);
  EXPECT_TRUE(tree) << tree.error().FullText();
  SectionInput in;
  if (tree && tree->Find("database")) {
    in.section = std::make_shared<const config::Value>(*tree->Find("database"));
  }
  return in;
}

TEST(DatabaseHandle, CreationFailures) {
  struct Case {
    const char* name;
    const char* yaml;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"only slave nodes",
       "database:\n  default:\n    - link: mssql:sa:pw@tcp(s1)/shop\n      role: slave\n"
       "    - link: mssql:sa:pw@tcp(s2)/shop\n      role: slave\n",
       56, "at least one master node configuration's need to make sense"},
      {"a type without a driver", "database:\n  default:\n    link: pgsql:sa:pw@tcp(db1)/shop\n",
       56, "cannot find database driver for configured type \"pgsql\": no database driver exists "
           "for it"},
      {"no type at all", "database:\n  default:\n    host: db1\n", 56,
       "cannot find database driver for configured type \"\": no database driver exists for it"},
      {"a database logger that cannot be set",
       "database:\n  logger:\n    level: verbose\n  default:\n    link: mssql:sa:pw@tcp(db1)/shop\n",
       -1, "invalid level string: verbose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Database::Open(Section(c.yaml), "default");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().GetCode().number, c.code);
    EXPECT_EQ(db.error().FullText(), c.message);
  }
}

TEST(DatabaseHandle, NodeAtCreationIsAMaster) {
  // The slave has all the weight; the handle's node (time limits, prefix,
  // database name) is still the master.
  auto db = Database::Open(Section("database:\n  default:\n"
                                   "    - link: mssql:sa:pw@tcp(s1)/replica\n      role: slave\n"
                                   "      weight: 100\n"
                                   "    - link: mssql:sa:pw@tcp(m1)/shop\n      prefix: pre_\n"),
                           "default");
  ASSERT_TRUE(db) << db.error().FullText();
  EXPECT_EQ((*db)->node().host, "m1");
  EXPECT_EQ((*db)->group(), "default");
  Ctx ctx;
  EXPECT_EQ((*db)->NewModel(ctx, "t_item_lb").table(), "pre_t_item_lb");
}

TEST(DatabaseHandle, MadeOnceForConcurrentFirstUsers) {
  std::atomic<int> loads{0};
  const SectionInput section =
      Section("database:\n  default:\n    link: mssql:sa:pw@tcp(db1)/shop\n");
  SetSectionLoader([&]() -> Result<SectionInput> {
    ++loads;
    return section;
  });
  ResetForTesting();
  std::vector<std::thread> threads;
  std::vector<Database*> got(16, nullptr);
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto db = Database::Instance("default");
      if (db) got[i] = *db;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  ASSERT_NE(got[0], nullptr);
  for (Database* db : got) EXPECT_EQ(db, got[0]);
  SetSectionLoader(nullptr);
  ResetForTesting();
}

TEST(DatabaseHandle, NoConfigurationFileAtAll) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("itemgate-noconf-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  ASSERT_FALSE(config::SetOverrides("", dir.string()));
  SetSectionLoader(nullptr);
  ResetForTesting();
  for (int attempt = 0; attempt < 2; ++attempt) {  // a failure keeps no handle
    auto db = Database::Instance("default");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().GetCode().number, 57);
    const std::string text = db.error().FullText();
    const std::string lead =
        "configuration not found, did you miss the configuration file or misspell the "
        "configuration file name: ";
    EXPECT_EQ(text.substr(0, lead.size()), lead);
    EXPECT_NE(text.find(dir.string()), std::string::npos) << text;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace itemgate::db
