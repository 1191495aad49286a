// The supplier controller.
#pragma once

#include "api/t_sys_sup_info/v1/t_sys_sup_info.h"
#include "controller/route.h"
#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/http/json_value.h"

namespace itemgate::controller::t_sys_sup_info {

// Stateless; one instance serves all requests from any thread.
class ControllerV1 {
 public:
  // Every supplier as {"supplierid","companyname"} in delivery order; []
  // for none. A failed query gives its error and no list.
  Result<http::JsonValue> GetSupplier(
      Ctx& ctx, const api::t_sys_sup_info::v1::GetSupplierReq& req);

  // Calls fn(Route<Req, Res>{}, &ControllerV1::Method) for every handler.
  template <class Fn>
  static void ForEachHandler(Fn&& fn) {
    namespace v1 = api::t_sys_sup_info::v1;
    fn(Route<v1::GetSupplierReq, v1::GetSupplierRes>{},
       &ControllerV1::GetSupplier);
  }
};

}  // namespace itemgate::controller::t_sys_sup_info
