// The supplier list service.
#include "logic/t_sys_sup_info/t_sys_sup_info.h"

#include "dao/t_sys_sup_info.h"

namespace itemgate::logic::t_sys_sup_info {

Result<std::vector<entity::TSysSupInfo>> sTSysSupInfo::GetAll(Ctx& ctx) {
  return dao::tSysSupInfoDao.GetAll(ctx);
}

void Register() {
  static sTSysSupInfo* const instance = new sTSysSupInfo;
  service::RegisterTSysSupInfo(instance);
}

}  // namespace itemgate::logic::t_sys_sup_info
