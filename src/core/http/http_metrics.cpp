// Counting answers of the HTTP server for the /metrics page.
#include "core/http/internal/http_metrics.h"

#include <map>
#include <utility>

namespace itemgate::http::internal {
namespace {

// Methods an unmatched request is counted under; any other is "OTHER".
constexpr std::array<std::string_view, 9> kMethods = {
    "GET",   "HEAD",    "POST",    "PUT",  "DELETE",
    "PATCH", "OPTIONS", "CONNECT", "TRACE"};

std::size_t MethodIndex(std::string_view m) {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == m) return i;
  }
  return kMethods.size();
}

// The code of a body {"code":N,...}; -1 for any other body.
int EnvelopeCode(std::string_view body) {
  constexpr std::string_view kHead = "{\"code\":";
  if (!body.starts_with(kHead)) return -1;
  int code = 0;
  std::size_t i = kHead.size();
  for (; i < body.size() && i < kHead.size() + 4 && body[i] >= '0' &&
         body[i] <= '9';
       ++i) {
    code = code * 10 + (body[i] - '0');
  }
  return i == kHead.size() ? -1 : code;
}

}  // namespace

HttpMetrics::HttpMetrics(const std::vector<RouteEntry>& routes,
                         std::vector<HandlerQueue> queues)
    : first_(routes.data()),
      route_count_(routes.size()),
      queues_(std::move(queues)) {
  std::map<std::string, std::size_t> by_path;
  for (const RouteEntry& r : routes) {
    auto q = std::make_unique<Requests>();
    q->route = r.path;
    q->method = r.method;
    requests_.push_back(std::move(q));
    auto [it, added] = by_path.emplace(r.path, paths_.size());
    if (added) {
      paths_.push_back(std::make_unique<PerPath>());
      paths_.back()->route = r.path;
    }
    path_of_.push_back(it->second);
  }
  for (std::size_t i = 0; i <= kMethods.size(); ++i) {
    auto q = std::make_unique<Requests>();
    q->route = "unmatched";
    q->method = i < kMethods.size() ? std::string(kMethods[i]) : "OTHER";
    requests_.push_back(std::move(q));
  }
  paths_.push_back(std::make_unique<PerPath>());
  paths_.back()->route = "unmatched";
  collector_id_ =
      metrics::Collectors().Add([this](metrics::Writer& w) { Collect(w); });
}

HttpMetrics::~HttpMetrics() { metrics::Collectors().Remove(collector_id_); }

void HttpMetrics::Count(const RouteEntry* route, std::string_view method,
                        int status, std::string_view body,
                        std::int64_t nanoseconds) {
  std::size_t req, path;
  if (route != nullptr && route >= first_ && route < first_ + route_count_) {
    req = static_cast<std::size_t>(route - first_);
    path = path_of_[req];
    const int code = EnvelopeCode(body);
    if (code >= 0 && code < static_cast<int>(kCodes))
      paths_[path]->envelope[code].Add();
  } else {
    req = route_count_ + MethodIndex(method);
    path = paths_.size() - 1;
  }
  if (status >= kStatusMin && status <= kStatusMax) {
    requests_[req]->by_status[status - kStatusMin].Add();
  }
  paths_[path]->duration.Observe(nanoseconds);
}

void HttpMetrics::Collect(metrics::Writer& w) const {
  w.Family("itemgate_http_requests_total", "counter",
           "HTTP requests answered, by route, method and status.");
  for (const auto& q : requests_) {
    for (int s = kStatusMin; s <= kStatusMax; ++s) {
      const std::uint64_t n = q->by_status[s - kStatusMin].Value();
      if (n == 0) continue;
      const std::string status = std::to_string(s);
      w.Sample("itemgate_http_requests_total",
               {{"route", q->route}, {"method", q->method}, {"status", status}},
               static_cast<double>(n));
    }
  }
  w.Family("itemgate_http_request_duration_seconds", "histogram",
           "Time from a request's first byte to its answer written, by route.");
  for (const auto& p : paths_) {
    const auto snap = p->duration.Read();
    if (snap.count() == 0 && p->route == "unmatched") continue;
    w.Histogram("itemgate_http_request_duration_seconds", {{"route", p->route}},
                snap);
  }
  w.Family("itemgate_envelope_codes_total", "counter",
           "Response envelopes written, by route and envelope code.");
  for (const auto& p : paths_) {
    for (std::size_t c = 0; c < kCodes; ++c) {
      const std::uint64_t n = p->envelope[c].Value();
      if (n == 0) continue;
      const std::string code = std::to_string(c);
      w.Sample("itemgate_envelope_codes_total",
               {{"route", p->route}, {"code", code}}, static_cast<double>(n));
    }
  }
  w.Family("itemgate_http_connections", "gauge", "Open client connections.");
  w.Sample("itemgate_http_connections", {},
           static_cast<double>(connections.Value()));
  w.Family("itemgate_http_handlers_waiting", "gauge",
           "Requests waiting for a handler thread, by kind of work.");
  for (const auto& q : queues_) {
    w.Sample("itemgate_http_handlers_waiting", {{"work", q.work}},
             static_cast<double>(
                 q.figures->waiting.load(std::memory_order_relaxed)));
  }
  w.Family("itemgate_http_handler_wait_seconds_total", "counter",
           "Time requests waited for a handler thread, by kind of work.");
  for (const auto& q : queues_) {
    w.Sample("itemgate_http_handler_wait_seconds_total", {{"work", q.work}},
             static_cast<double>(
                 q.figures->wait_ns.load(std::memory_order_relaxed)) /
                 1e9);
  }
}

}  // namespace itemgate::http::internal
