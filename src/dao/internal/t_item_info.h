// TItemInfoDao: the inner access object of table `t_item_info`.
#pragma once

#include "dao/internal/columns.h"
#include "dao/internal/table_dao.h"

namespace itemgate::dao::internal {

struct TItemInfoDao : TableDao<TItemInfoColumns> {
  TItemInfoDao()
      : TableDao<TItemInfoColumns>{"t_item_info", "default",
                                   kTItemInfoColumns} {}
};

// The one inner object, shared by every request; never changed after
// start-up.
TItemInfoDao& TItemInfoDaoInstance();

}  // namespace itemgate::dao::internal
