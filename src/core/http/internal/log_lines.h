// The per-request error and access log messages (the logger adds the time
// stamp and the trace id in front).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/http/request.h"

namespace itemgate::http::internal {

struct LogItems {
  int status = 0;
  std::string_view method;
  bool https = false;          // TLS connection
  std::string_view host;       // Host header as sent
  std::string path_query;      // matched path, then "?" and query if any
  std::string_view proto;      // "HTTP/1.1"
  std::int64_t nanos = 0;      // arrival to end of handling
  std::string client;          // see ClientAddress
};

// The client address: the first entry of X-Forwarded-For (unless it is
// "unknown"), else the first non-empty proxy header, else the peer host.
std::string ClientAddress(const Incoming& in, std::string_view peer_host);

// 200 "GET http host /p?q HTTP/1.1" 12.345, 1.2.3.4, "ref", "ua", -1, "", ""
// then "\nStack:\n<stack>" (stack on) or ", <full text>" (stack off).
std::string ErrorLogMessage(const LogItems& items, const Incoming& in,
                            const Error& err, bool with_stack);

// 200 "GET http host /p?q HTTP/1.1" 0.012, 1.2.3.4, "ref", "ua"
std::string AccessLogMessage(const LogItems& items, const Incoming& in);

}  // namespace itemgate::http::internal
