// The server's route table: lookup by method and path, and its printed form.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/http/route_group.h"

namespace itemgate::http::internal {

// Constant after construction; safe for concurrent lookups.
class Router {
 public:
  Router() = default;
  explicit Router(std::vector<RouteEntry> routes);

  // The route whose method and path equal these exactly, or nullptr.
  const RouteEntry* Find(std::string_view method, std::string_view path) const;
  const std::vector<RouteEntry>& Routes() const { return routes_; }

 private:
  // A path's text hashed as itself, so that a lookup by a string_view
  // makes no string.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>{}(s);
    }
  };
  using MethodEntries = std::vector<std::pair<std::string, const RouteEntry*>>;

  std::vector<RouteEntry> routes_;
  // Path → its methods (a few at most) and their routes.
  std::unordered_map<std::string, MethodEntries, PathHash, std::equal_to<>>
      index_;
};

// The table printed at start: ADDRESS, METHOD, ROUTE, HANDLER, MIDDLEWARE,
// with SERVER and DOMAIN in front when `server` is a name other than
// "default" (an empty name counts as "default"); rows sorted by path,
// method, middleware text; "|" between cells, a line of "-" under the header
// and between rows. Ends with a line feed.
std::string RouteTableText(const std::vector<RouteEntry>& routes,
                           std::string_view address,
                           std::string_view server = "default");

}  // namespace itemgate::http::internal
