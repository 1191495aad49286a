// The category list service interface and its process-wide slot.
//
//   service::RegisterTItemLb(&impl);                   // once, at start-up
//   auto rows = service::TItemLb().GetAll(ctx);
//
// The slot is written on the start-up thread before any request thread
// exists and only read afterwards.
#pragma once

#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "model/entity/entity.h"

namespace itemgate::service {

// Lists item categories. Safe from any number of threads.
class ITItemLb {
 public:
  virtual ~ITItemLb() = default;

  // Every category row in the order the database delivers them; an empty
  // table gives an empty list.
  virtual Result<std::vector<entity::TItemLb>> GetAll(Ctx& ctx) = 0;
};

// Stores `impl` in the category service slot; nullptr empties it.
// REQUIRES: impl outlives every use of the slot; called before request
// threads exist.
void RegisterTItemLb(ITItemLb* impl);

// The registered category service. Throws std::runtime_error when the slot
// is empty.
ITItemLb& TItemLb();

}  // namespace itemgate::service
