// The supplier service slot.
#include "service/t_sys_sup_info.h"

#include "service/slot.h"

namespace itemgate::service {

namespace {
Slot<ITSysSupInfo> localTSysSupInfo("ITSysSupInfo");
}  // namespace

void RegisterTSysSupInfo(ITSysSupInfo* impl) { localTSysSupInfo.Set(impl); }

ITSysSupInfo& TSysSupInfo() { return localTSysSupInfo.Get(); }

}  // namespace itemgate::service
