// sTSysSupInfo: the supplier list service, and its registration in its slot.
#pragma once

#include "service/t_sys_sup_info.h"

namespace itemgate::logic::t_sys_sup_info {

// Stateless; safe from any number of threads.
class sTSysSupInfo final : public service::ITSysSupInfo {
 public:
  // Every supplier row as the table access object delivers them.
  Result<std::vector<entity::TSysSupInfo>> GetAll(Ctx& ctx) override;
};

// Places the one process-wide instance in the supplier service slot. Call on
// the start-up thread before requests are served; calling again is harmless.
void Register();

}  // namespace itemgate::logic::t_sys_sup_info
