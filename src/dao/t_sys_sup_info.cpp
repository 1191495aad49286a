// The operations on `t_sys_sup_info`.
#include "dao/t_sys_sup_info.h"

#include "core/db/record.h"

namespace itemgate::dao {

using db::SqlValue;
using entity::TSysSupInfo;

const TSysSupInfoDaoOuter tSysSupInfoDao(internal::TSysSupInfoDaoInstance());

Result<std::optional<TSysSupInfo>> TSysSupInfoDaoOuter::GetByBx(
    itemgate::Ctx& ctx, std::int64_t bx) const {
  auto rs = Ctx(ctx)
                .Fields(db::RecordColumns<TSysSupInfo>())
                .WhereText("bx# = ?", {SqlValue::Int(bx)})
                .One();
  if (!rs) return rs.error();
  if (!rs->has_value()) return std::optional<TSysSupInfo>();
  db::RecordReader<TSysSupInfo> reader((*rs)->columns);
  return std::optional<TSysSupInfo>(reader.Read((*rs)->rows.front()));
}

Result<std::vector<TSysSupInfo>> TSysSupInfoDaoOuter::GetAll(
    itemgate::Ctx& ctx) const {
  auto rs = Ctx(ctx).Fields(db::RecordColumns<TSysSupInfo>()).All();
  if (!rs) return rs.error();
  db::RecordReader<TSysSupInfo> reader(rs->columns);
  std::vector<TSysSupInfo> out;
  out.reserve(rs->rows.size());
  for (const auto& row : rs->rows) out.push_back(reader.Read(row));
  return out;
}

}  // namespace itemgate::dao
