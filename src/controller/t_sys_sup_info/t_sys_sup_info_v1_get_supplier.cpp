// The supplier list handler.
#include "controller/t_sys_sup_info/t_sys_sup_info.h"
#include "core/convert/convert.h"
#include "service/t_sys_sup_info.h"

namespace itemgate::controller::t_sys_sup_info {

Result<http::JsonValue> ControllerV1::GetSupplier(
    Ctx& ctx, const api::t_sys_sup_info::v1::GetSupplierReq&) {
  api::t_sys_sup_info::v1::GetSupplierRes res;
  auto rows = service::TSysSupInfo().GetAll(ctx);
  if (!rows) return rows.error();
  res.items.reserve(rows->size());
  for (const auto& row : *rows) {
    res.items.push_back({convert::IntToText(row.Bx), row.Mc});
  }
  return res.ToJson();
}

}  // namespace itemgate::controller::t_sys_sup_info
