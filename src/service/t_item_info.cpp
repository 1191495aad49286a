// The item service slot.
#include "service/t_item_info.h"

#include <stdexcept>

namespace itemgate::service {

namespace {
ITItemInfo* localTItemInfo = nullptr;
}  // namespace

void RegisterTItemInfo(ITItemInfo* impl) { localTItemInfo = impl; }

ITItemInfo& TItemInfo() {
  if (localTItemInfo == nullptr) {
    throw std::runtime_error(
        "implement not found for interface ITItemInfo, forgot register?");
  }
  return *localTItemInfo;
}

}  // namespace itemgate::service
