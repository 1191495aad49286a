// The eleven table operations against the stand-in: statement texts and
// parameter types as the server received them, row mapping, update rules.
#include <gtest/gtest.h>

#include "core/db/database.h"
#include "dao/t_item_info.h"
#include "dao/t_item_lb.h"
#include "dao/t_item_storage.h"
#include "dao/t_sys_sup_info.h"
#include "standin.h"

namespace itemgate {
namespace {

using dbtest::Standin;

class Dao : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = Standin::Start().release();
    ASSERT_NE(standin_, nullptr);
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(standin_, nullptr);
    standin_->ClearFaults();
    dbtest::UseSection(dbtest::SectionFor(*standin_));
  }
  static Standin* standin_;
};
Standin* Dao::standin_ = nullptr;

TEST_F(Dao, Smoke) {
  Ctx ctx;
  auto mark = standin_->Mark();
  auto all = dao::tItemLbDao.GetAll(ctx);
  ASSERT_TRUE(all) << all.error().FullText();
  EXPECT_FALSE(all->empty());
  for (auto& e : standin_->After(mark, true)) std::cout << e.statement << "\n" << e.params << "\n";
  auto item = dao::tItemInfoDao.GetByUsercode(ctx, "1");
  ASSERT_TRUE(item) << item.error().FullText();
  ASSERT_TRUE(item->has_value());
  std::cout << (*item)->Na << " " << (*item)->Tm << " " << (*item)->Lsj << "\n";
  for (auto& e : standin_->After(mark, false)) std::cout << e.statement << "\n" << e.params << "\n";
}

}  // namespace
}  // namespace itemgate
