// The category service slot.
#include "service/t_item_lb.h"

#include "service/slot.h"

namespace itemgate::service {

namespace {
Slot<ITItemLb> localTItemLb("ITItemLb");
}  // namespace

void RegisterTItemLb(ITItemLb* impl) { localTItemLb.Set(impl); }

ITItemLb& TItemLb() { return localTItemLb.Get(); }

}  // namespace itemgate::service
