#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "service/t_item_info.h"
#include "service/t_item_lb.h"
#include "service/t_sys_sup_info.h"

namespace itemgate::service {
namespace {

TEST(Slots, EmptySlotThrowsItsMessage) {
  struct Case {
    std::string name;
    std::function<void()> read;
    std::string message;
  };
  const Case cases[] = {
      {"item", [] { (void)TItemInfo(); },
       "implement not found for interface ITItemInfo, forgot register?"},
      {"category", [] { (void)TItemLb(); },
       "implement not found for interface ITItemLb, forgot register?"},
      {"supplier", [] { (void)TSysSupInfo(); },
       "implement not found for interface ITSysSupInfo, forgot register?"},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
  }
}

struct NullLb : ITItemLb {
  Result<std::vector<entity::TItemLb>> GetAll(Ctx&) override {
    return std::vector<entity::TItemLb>{};
  }
};

TEST(Slots, RegisteredImplementationIsReturnedUntilEmptied) {
  NullLb impl;
  RegisterTItemLb(&impl);
  EXPECT_EQ(&TItemLb(), &impl);
  RegisterTItemLb(nullptr);
  EXPECT_THROW((void)TItemLb(), std::runtime_error);
}

}  // namespace
}  // namespace itemgate::service
