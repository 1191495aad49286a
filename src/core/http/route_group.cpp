// Route groups: method splitting, prefix joining, handler identifiers.
#include "core/http/route_group.h"

#include <boost/core/demangle.hpp>

namespace itemgate::http {

std::string HandlerName(const std::type_info& request_type,
                        std::string_view controller) {
  std::string full = boost::core::demangle(request_type.name());
  std::string_view name = full;
  if (auto p = name.rfind("::"); p != std::string_view::npos) {
    name.remove_prefix(p + 2);
  }
  if (name.ends_with("Req")) name.remove_suffix(3);
  std::string out(controller);
  out += ".ControllerV1.";
  out += name;
  return out;
}

std::string RouteGroup::JoinPrefix(std::string_view path) const {
  std::string full = prefix_;
  while (!full.empty() && full.back() == '/') full.pop_back();
  if (path.empty() || path.front() != '/') full.push_back('/');
  full.append(path);
  if (full.empty()) full = "/";
  return full;
}

void RouteGroup::Handle(std::string_view methods, std::string_view path,
                        std::string handler, Blocking blocking, Invoke invoke,
                        BodyRule body, Work work) {
  const std::string full = JoinPrefix(path);
  while (!methods.empty()) {
    std::size_t comma = methods.find(',');
    std::string_view part = methods.substr(0, comma);
    methods = comma == std::string_view::npos ? std::string_view()
                                              : methods.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.empty()) continue;
    RouteEntry e;
    for (char ch : part) {
      e.method.push_back(ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
    }
    e.path = full;
    e.handler = handler;
    e.blocking = blocking;
    e.body = body;
    e.work = work;
    e.invoke = invoke;
    routes_.push_back(std::move(e));
  }
}

std::vector<RouteEntry> RouteGroup::Routes() const {
  std::vector<RouteEntry> out = routes_;
  for (auto& e : out) {
    e.middlewares = mws_;
    e.middleware_names = mw_names_;
  }
  return out;
}

}  // namespace itemgate::http
