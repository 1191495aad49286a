// The item service slot.
#include "service/t_item_info.h"

#include "service/slot.h"

namespace itemgate::service {

namespace {
Slot<ITItemInfo> localTItemInfo("ITItemInfo");
}  // namespace

void RegisterTItemInfo(ITItemInfo* impl) { localTItemInfo.Set(impl); }

ITItemInfo& TItemInfo() { return localTItemInfo.Get(); }

}  // namespace itemgate::service
