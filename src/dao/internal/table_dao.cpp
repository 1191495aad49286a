// Starting a query on a table of a database group.
#include "dao/internal/table_dao.h"

#include "core/db/database.h"
#include "dao/internal/t_item_info.h"
#include "dao/internal/t_item_lb.h"
#include "dao/internal/t_item_storage.h"
#include "dao/internal/t_sys_sup_info.h"

namespace itemgate::dao::internal {

db::Model StartQuery(std::string_view group, std::string_view table,
                     itemgate::Ctx& ctx) {
  auto database = db::Database::Instance(group);
  return database ? (*database)->NewModel(ctx, table)
                  : db::Model(nullptr, database.error(), table, ctx);
}

TItemInfoDao& TItemInfoDaoInstance() {
  static TItemInfoDao dao;
  return dao;
}
TItemStorageDao& TItemStorageDaoInstance() {
  static TItemStorageDao dao;
  return dao;
}
TItemLbDao& TItemLbDaoInstance() {
  static TItemLbDao dao;
  return dao;
}
TSysSupInfoDao& TSysSupInfoDaoInstance() {
  static TSysSupInfoDao dao;
  return dao;
}

}  // namespace itemgate::dao::internal
