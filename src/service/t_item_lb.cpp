// The category service slot.
#include "service/t_item_lb.h"

#include <stdexcept>

namespace itemgate::service {

namespace {
ITItemLb* localTItemLb = nullptr;
}  // namespace

void RegisterTItemLb(ITItemLb* impl) { localTItemLb = impl; }

ITItemLb& TItemLb() {
  if (localTItemLb == nullptr) {
    throw std::runtime_error(
        "implement not found for interface ITItemLb, forgot register?");
  }
  return *localTItemLb;
}

}  // namespace itemgate::service
