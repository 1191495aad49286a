// TableDao: what every inner table access object holds (table, group, its
// column-name record) and how it starts a query.
#pragma once

#include <string_view>

#include "core/base/ctx.h"
#include "core/db/model.h"

// Each inner object lives in its own header; the instances are made in
// table_dao.cpp.

namespace itemgate::dao::internal {

// Starts a query on `table` of `group` bound to `ctx`. When the group's
// handle cannot be made, the query carries that error and every terminal
// operation returns it.
db::Model StartQuery(std::string_view group, std::string_view table,
                     itemgate::Ctx& ctx);

template <class Columns>
struct TableDao {
  std::string_view table;
  std::string_view group;
  Columns columns;

  // A new query on this table, bound to `ctx` (its cancellation and
  // deadline apply to every statement the query runs).
  db::Model Ctx(itemgate::Ctx& ctx) const {
    return StartQuery(group, table, ctx);
  }
};

}  // namespace itemgate::dao::internal
