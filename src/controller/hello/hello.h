// The greeting controller.
#pragma once

#include "api/hello/v1/hello.h"
#include "controller/route.h"
#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/http/json_value.h"

namespace itemgate::controller::hello {

// Stateless; one instance serves all requests from any thread.
class ControllerV1 {
 public:
  // Writes "Hello World!" and a line feed to the response; gives null.
  // REQUIRES: ctx was made by the HTTP server for a request.
  Result<http::JsonValue> Hello(Ctx& ctx, const api::hello::v1::HelloReq& req);

  // Calls fn(Route<Req, Res>{}, &ControllerV1::Method) for every handler.
  template <class Fn>
  static void ForEachHandler(Fn&& fn) {
    fn(Route<api::hello::v1::HelloReq, api::hello::v1::HelloRes>{},
       &ControllerV1::Hello);
  }
};

}  // namespace itemgate::controller::hello
