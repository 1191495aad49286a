// The HTTP server's figures for the /metrics page: answers by route, method
// and status, durations and envelope codes by route, open connections.
// Label values come only from the route table and a fixed list of methods,
// never from what a client sent.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/route_group.h"
#include "core/http/internal/workers.h"
#include "core/metrics/metrics.h"

namespace itemgate::http::internal {

// Made at server start over the final route table; counts from any thread
// without a lock. Registers its collector while it lives.
class HttpMetrics {
 public:
  // The handlers' queues, by the routes' kind of work ("read", "write").
  struct HandlerQueue {
    std::string work;
    std::shared_ptr<const Workers::WaitFigures> figures;
  };
  // REQUIRES: `routes` outlives this object and does not change.
  HttpMetrics(const std::vector<RouteEntry>& routes,
              std::vector<HandlerQueue> queues);
  ~HttpMetrics();
  HttpMetrics(const HttpMetrics&) = delete;
  HttpMetrics& operator=(const HttpMetrics&) = delete;

  // One answered request. `route`: the matched entry of the table, or
  // nullptr. `body`: the answer's body, whose envelope code (a JSON body
  // starting {"code":N) is counted for matched routes.
  void Count(const RouteEntry* route, std::string_view method, int status,
             std::string_view body, std::int64_t nanoseconds);

  metrics::Gauge connections;  // open client connections

 private:
  static constexpr int kStatusMin = 100, kStatusMax = 599;
  static constexpr std::size_t kCodes = 256;  // envelope codes 0..255
  struct Requests {                           // one route and method
    std::string route, method;
    std::array<metrics::Counter, kStatusMax - kStatusMin + 1> by_status;
  };
  struct PerPath {  // one route path (all its methods)
    std::string route;
    metrics::Histogram duration;
    std::array<metrics::Counter, kCodes> envelope;
  };
  void Collect(metrics::Writer& w) const;

  const RouteEntry* first_ = nullptr;
  std::size_t route_count_ = 0;
  std::vector<std::unique_ptr<Requests>>
      requests_;  // per route entry, then unmatched per method
  std::vector<std::size_t> path_of_;  // route entry -> index in paths_
  std::vector<std::unique_ptr<PerPath>> paths_;  // last: "unmatched"
  const std::vector<HandlerQueue> queues_;
  std::uint64_t collector_id_ = 0;
};

}  // namespace itemgate::http::internal
