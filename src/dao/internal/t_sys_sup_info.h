// TSysSupInfoDao: the inner access object of table `t_sys_sup_info`.
#pragma once

#include "dao/internal/columns.h"
#include "dao/internal/table_dao.h"

namespace itemgate::dao::internal {

struct TSysSupInfoDao : TableDao<TSysSupInfoColumns> {
  TSysSupInfoDao()
      : TableDao<TSysSupInfoColumns>{"t_sys_sup_info", "default",
                                     kTSysSupInfoColumns} {}
};

// The one inner object, shared by every request; never changed after
// start-up.
TSysSupInfoDao& TSysSupInfoDaoInstance();

}  // namespace itemgate::dao::internal
