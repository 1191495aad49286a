// Registration of every service implementation.
#include "logic/logic.h"

#include "logic/t_item_info/t_item_info.h"
#include "logic/t_item_lb/t_item_lb.h"
#include "logic/t_sys_sup_info/t_sys_sup_info.h"

namespace itemgate::logic {

void RegisterAll() {
  t_item_info::Register();
  t_item_lb::Register();
  t_sys_sup_info::Register();
}

}  // namespace itemgate::logic
