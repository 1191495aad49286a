// sTItemLb: the category list service, and its registration in its slot.
#pragma once

#include "service/t_item_lb.h"

namespace itemgate::logic::t_item_lb {

// Stateless; safe from any number of threads.
class sTItemLb final : public service::ITItemLb {
 public:
  // Every category row as the table access object delivers them.
  Result<std::vector<entity::TItemLb>> GetAll(Ctx& ctx) override;
};

// Places the one process-wide instance in the category service slot. Call on
// the start-up thread before requests are served; calling again is harmless.
void Register();

}  // namespace itemgate::logic::t_item_lb
