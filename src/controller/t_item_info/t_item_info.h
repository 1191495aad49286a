// The item controller: look up, add and update items.
#pragma once

#include "api/t_item_info/v1/t_item_info.h"
#include "controller/route.h"
#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/http/json_value.h"

namespace itemgate::controller::t_item_info {

// Stateless; one instance serves all requests from any thread. Each handler
// reaches the item service through its slot (which throws when empty).
class ControllerV1 {
 public:
  // The item whose code or barcode is req.Usercode as fifteen text members;
  // null when no item matches. Writes one diagnostic line to stdout for a
  // found item.
  Result<http::JsonValue> Scan(Ctx& ctx,
                               const api::t_item_info::v1::ScanReq& req);
  // Adds the item with its stock row; null on success. Refuses a non-zero
  // "productid" with "Productid is not 0".
  Result<http::JsonValue> Add(Ctx& ctx,
                              const api::t_item_info::v1::AddReq& req);
  // Edits the item "productid" and sets its stock; null on success. Refuses
  // a zero or unreadable "productid" with "Productid is 0".
  Result<http::JsonValue> Update(Ctx& ctx,
                                 const api::t_item_info::v1::UpdateReq& req);

  // Calls fn(Route<Req, Res>{}, &ControllerV1::Method) for every handler.
  template <class Fn>
  static void ForEachHandler(Fn&& fn) {
    namespace v1 = api::t_item_info::v1;
    fn(Route<v1::ScanReq, v1::ScanRes>{}, &ControllerV1::Scan);
    fn(Route<v1::AddReq, v1::AddRes>{}, &ControllerV1::Add);
    fn(Route<v1::UpdateReq, v1::UpdateRes>{}, &ControllerV1::Update);
  }
};

}  // namespace itemgate::controller::t_item_info
