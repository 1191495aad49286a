// TItemStorageDao: the inner access object of table `t_item_storage`.
#pragma once

#include "dao/internal/columns.h"
#include "dao/internal/table_dao.h"

namespace itemgate::dao::internal {

struct TItemStorageDao : TableDao<TItemStorageColumns> {
  TItemStorageDao()
      : TableDao<TItemStorageColumns>{"t_item_storage", "default",
                                      kTItemStorageColumns} {}
};

// The one inner object, shared by every request; never changed after
// start-up.
TItemStorageDao& TItemStorageDaoInstance();

}  // namespace itemgate::dao::internal
