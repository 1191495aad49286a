// The operations on `t_item_lb`.
#include "dao/t_item_lb.h"

#include "core/db/record.h"

namespace itemgate::dao {

using db::SqlValue;
using entity::TItemLb;

const TItemLbDaoOuter tItemLbDao(internal::TItemLbDaoInstance());

Result<std::optional<TItemLb>> TItemLbDaoOuter::GetByLb(itemgate::Ctx& ctx,
                                                        std::int64_t lb) const {
  auto rs = Ctx(ctx)
                .Fields(db::RecordColumns<TItemLb>())
                .WhereEq(inner_.columns.Lb, SqlValue::Int(lb))
                .One();
  if (!rs) return rs.error();
  if (!rs->has_value()) return std::optional<TItemLb>();
  db::RecordReader<TItemLb> reader((*rs)->columns);
  return std::optional<TItemLb>(reader.Read((*rs)->rows.front()));
}

Result<std::vector<TItemLb>> TItemLbDaoOuter::GetAll(itemgate::Ctx& ctx) const {
  auto rs = Ctx(ctx).Fields(db::RecordColumns<TItemLb>()).All();
  if (!rs) return rs.error();
  db::RecordReader<TItemLb> reader(rs->columns);
  std::vector<TItemLb> out;
  out.reserve(rs->rows.size());
  for (const auto& row : rs->rows) out.push_back(reader.Read(row));
  return out;
}

}  // namespace itemgate::dao
