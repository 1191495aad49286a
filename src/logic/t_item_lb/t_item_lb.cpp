// The category list service.
#include "logic/t_item_lb/t_item_lb.h"

#include "dao/t_item_lb.h"

namespace itemgate::logic::t_item_lb {

Result<std::vector<entity::TItemLb>> sTItemLb::GetAll(Ctx& ctx) {
  return dao::tItemLbDao.GetAll(ctx);
}

void Register() {
  static sTItemLb* const instance = new sTItemLb;
  service::RegisterTItemLb(instance);
}

}  // namespace itemgate::logic::t_item_lb
