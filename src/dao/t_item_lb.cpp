// The operations on `t_item_lb`.
#include "dao/t_item_lb.h"

#include "core/db/record.h"
#include "dao/internal/records.h"

namespace itemgate::dao {

using db::SqlValue;
using entity::TItemLb;

const TItemLbDaoOuter tItemLbDao(internal::TItemLbDaoInstance());

Result<std::optional<TItemLb>> TItemLbDaoOuter::GetByLb(itemgate::Ctx& ctx,
                                                        std::int64_t lb) const {
  return internal::FirstRecord<TItemLb>(
      Ctx(ctx)
          .Fields(db::RecordColumns<TItemLb>())
          .WhereEq(inner_.columns.Lb, SqlValue::Int(lb))
          .One());
}

Result<std::vector<TItemLb>> TItemLbDaoOuter::GetAll(itemgate::Ctx& ctx) const {
  return internal::AllRecords<TItemLb>(
      Ctx(ctx).Fields(db::RecordColumns<TItemLb>()).All());
}

}  // namespace itemgate::dao
