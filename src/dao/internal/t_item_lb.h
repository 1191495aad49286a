// TItemLbDao: the inner access object of table `t_item_lb`.
#pragma once

#include "dao/internal/columns.h"
#include "dao/internal/table_dao.h"

namespace itemgate::dao::internal {

struct TItemLbDao : TableDao<TItemLbColumns> {
  TItemLbDao()
      : TableDao<TItemLbColumns>{"t_item_lb", "default", kTItemLbColumns} {}
};

// The one inner object, shared by every request; never changed after
// start-up.
TItemLbDao& TItemLbDaoInstance();

}  // namespace itemgate::dao::internal
