// The supplier list service interface and its process-wide slot.
//
//   service::RegisterTSysSupInfo(&impl);               // once, at start-up
//   auto rows = service::TSysSupInfo().GetAll(ctx);
//
// The slot is written on the start-up thread before any request thread
// exists and only read afterwards.
#pragma once

#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "model/entity/entity.h"

namespace itemgate::service {

// Lists suppliers. Safe from any number of threads.
class ITSysSupInfo {
 public:
  virtual ~ITSysSupInfo() = default;

  // Every supplier row in the order the database delivers them; an empty
  // table gives an empty list.
  virtual Result<std::vector<entity::TSysSupInfo>> GetAll(Ctx& ctx) = 0;
};

// Stores `impl` in the supplier service slot; nullptr empties it.
// REQUIRES: impl outlives every use of the slot; called before request
// threads exist.
void RegisterTSysSupInfo(ITSysSupInfo* impl);

// The registered supplier service. Throws std::runtime_error when the slot
// is empty.
ITSysSupInfo& TSysSupInfo();

}  // namespace itemgate::service
