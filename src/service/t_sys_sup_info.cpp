// The supplier service slot.
#include "service/t_sys_sup_info.h"

#include <stdexcept>

namespace itemgate::service {

namespace {
ITSysSupInfo* localTSysSupInfo = nullptr;
}  // namespace

void RegisterTSysSupInfo(ITSysSupInfo* impl) { localTSysSupInfo = impl; }

ITSysSupInfo& TSysSupInfo() {
  if (localTSysSupInfo == nullptr) {
    throw std::runtime_error(
        "implement not found for interface ITSysSupInfo, forgot register?");
  }
  return *localTSysSupInfo;
}

}  // namespace itemgate::service
