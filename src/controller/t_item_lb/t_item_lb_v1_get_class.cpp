// The category list handler.
#include "controller/t_item_lb/t_item_lb.h"
#include "core/convert/convert.h"
#include "service/t_item_lb.h"

namespace itemgate::controller::t_item_lb {

Result<http::JsonValue> ControllerV1::GetClass(
    Ctx& ctx, const api::t_item_lb::v1::GetClassReq&) {
  api::t_item_lb::v1::GetClassRes res;
  auto rows = service::TItemLb().GetAll(ctx);
  if (!rows) return rows.error();
  res.items.reserve(rows->size());
  for (const auto& row : *rows) {
    res.items.push_back({convert::IntToText(row.Lb), row.Lqm});
  }
  return res.ToJson();
}

}  // namespace itemgate::controller::t_item_lb
