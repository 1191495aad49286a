// Route: names the request and response records of one handler, so that the
// server can bind each controller method without knowing it.
//
//   ControllerV1::ForEachHandler([&](auto route, auto method) {
//     using Req = typename decltype(route)::Request;   // Req::kMeta: path...
//     ... BindRecord<Req>(...); (controller.*method)(ctx, req); ...
//   });
#pragma once

namespace itemgate::controller {

template <class Req, class Res>
struct Route {
  using Request = Req;
  using Response = Res;
};

}  // namespace itemgate::controller
