#include "core/http/mime_sniff.h"

namespace itemgate::http {
std::string_view SniffContentType(std::string_view) {
  return "text/plain; charset=utf-8";
}
}  // namespace itemgate::http
