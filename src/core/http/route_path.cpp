#include "core/http/route_path.h"

namespace itemgate::http {
std::string MatchPath(std::string_view target, const std::string*) {
  return std::string(target);
}
std::string_view MatchMethod(std::string_view method, const std::string*) {
  return method;
}
}  // namespace itemgate::http
