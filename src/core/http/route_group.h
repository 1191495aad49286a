// RouteGroup: records the middlewares and handlers of one group of routes
// under a path prefix; the server builds its route table from it at start.
//
//   http::RouteGroup& g = server.Group("/");
//   g.Middleware(http::MiddlewareResponseStandard, "MiddlewareResponseStandard");
//   g.Bind(std::make_shared<hello::ControllerV1>(), "hello", http::kInline);
//
// Used during start-up only, from one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/http/binding.h"
#include "core/http/json_value.h"
#include "core/http/openapi.h"
#include "core/http/request.h"
#include "core/http/route_meta.h"

namespace itemgate::http {

// Where a route's chain runs: on the I/O thread (handlers that never wait),
// or on the bounded worker pool (handlers that may wait on the database).
enum Blocking { kInline = 0, kMayBlock = 1 };

// The typed call of one handler: makes a fresh request record, binds the
// parameters into it and calls the handler. It may take texts out of the
// parameters (they are the request's own and not read afterwards).
using Invoke = std::function<Result<JsonValue>(Ctx&, Params&)>;

struct RouteEntry {
  std::string method;   // upper case, e.g. "GET"
  std::string path;     // prefix joined with the declared path
  std::string handler;  // identifier for the route table dump
  Blocking blocking = kMayBlock;
  BodyRule body = BodyRule::kLenient;
  Work work = Work::kRead;  // which workers, when it may block
  Invoke invoke;
  std::vector<Middleware> middlewares;
  std::vector<std::string> middleware_names;
};

// "ctrl.ControllerV1.Name" for a request record named NameReq.
std::string HandlerName(const std::type_info& request_type,
                        std::string_view controller);

class RouteGroup {
 public:
  explicit RouteGroup(std::string prefix) : prefix_(std::move(prefix)) {}

  // Appends a middleware; it runs for every route of the group bound
  // afterwards or before (the list is taken when the server starts).
  void Middleware(http::Middleware m, std::string name) {
    mws_.push_back(m);
    mw_names_.push_back(std::move(name));
  }

  // One route per method of `methods` (comma-separated, any case).
  void Handle(std::string_view methods, std::string_view path,
              std::string handler, Blocking blocking, Invoke invoke,
              BodyRule body = BodyRule::kLenient, Work work = Work::kRead);

  // Every handler of a controller (Controller::ForEachHandler), each route
  // taken from its request record's kMeta.
  template <class Controller>
  void Bind(std::shared_ptr<Controller> c, std::string_view name,
            Blocking blocking) {
    Controller::ForEachHandler([&](auto route, auto method) {
      using Req = typename decltype(route)::Request;
      using Res = typename decltype(route)::Response;
      ApiRoute api = DescribeRoute<Req, Res>();
      api.path = JoinPrefix(api.path);
      api_.push_back(std::move(api));
      Handle(
          Req::kMeta.methods, Req::kMeta.path, HandlerName(typeid(Req), name),
          blocking,
          [c, method](Ctx& ctx, Params& p) -> Result<JsonValue> {
            Req req{};
            BindRecordTaking(p, req);
            return ((*c).*method)(ctx, req);
          },
          Req::kMeta.body, Req::kMeta.work);
    });
  }

  // The routes with the group's middleware list filled in.
  std::vector<RouteEntry> Routes() const;

  // The API description of every bound handler, paths with the prefix.
  const std::vector<ApiRoute>& ApiRoutes() const { return api_; }

 private:
  std::string JoinPrefix(std::string_view path) const;

  std::string prefix_;
  std::vector<http::Middleware> mws_;
  std::vector<std::string> mw_names_;
  std::vector<RouteEntry> routes_;
  std::vector<ApiRoute> api_;
};

}  // namespace itemgate::http
