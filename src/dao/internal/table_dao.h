// TableDao: what every inner table access object holds (table, group, its
// column-name record, query adjusters) and how it starts a query.
#pragma once

#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/db/model.h"

// Each inner object lives in its own header; the instances are made in
// table_dao.cpp.

namespace itemgate::dao::internal {

// Starts a query on `table` of `group` bound to `ctx`, then applies the
// adjusters in order. When the group's handle cannot be made, the query
// carries that error and every terminal operation returns it.
db::Model StartQuery(std::string_view group, std::string_view table,
                     const std::vector<db::QueryHandler>& handlers,
                     itemgate::Ctx& ctx);

template <class Columns>
struct TableDao {
  std::string_view table;
  std::string_view group;
  Columns columns;
  std::vector<db::QueryHandler> handlers;

  // A new query on this table, bound to `ctx` (its cancellation and
  // deadline apply to every statement the query runs).
  db::Model Ctx(itemgate::Ctx& ctx) const {
    return StartQuery(group, table, handlers, ctx);
  }
};

}  // namespace itemgate::dao::internal
