#include "core/http/trace.h"

namespace itemgate::http {
std::optional<std::string> TraceIdFromTraceparent(std::string_view) {
  return std::nullopt;
}
std::string NewTraceId() { return std::string(32, '0'); }
}  // namespace itemgate::http
