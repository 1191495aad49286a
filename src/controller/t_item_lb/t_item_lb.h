// The category controller.
#pragma once

#include "api/t_item_lb/v1/t_item_lb.h"
#include "controller/route.h"
#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/http/json_value.h"

namespace itemgate::controller::t_item_lb {

// Stateless; one instance serves all requests from any thread.
class ControllerV1 {
 public:
  // Every category as {"categoryid","categoryname"} in delivery order; []
  // for none. A failed query gives its error and no list.
  Result<http::JsonValue> GetClass(Ctx& ctx,
                                   const api::t_item_lb::v1::GetClassReq& req);

  // Calls fn(Route<Req, Res>{}, &ControllerV1::Method) for every handler.
  template <class Fn>
  static void ForEachHandler(Fn&& fn) {
    namespace v1 = api::t_item_lb::v1;
    fn(Route<v1::GetClassReq, v1::GetClassRes>{}, &ControllerV1::GetClass);
  }
};

}  // namespace itemgate::controller::t_item_lb
