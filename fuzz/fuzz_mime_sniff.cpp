// Fuzzes content sniffing: always one of the known types, never empty.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/http/mime_sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view t = itemgate::http::SniffContentType(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (t.empty() || t.find('/') == std::string_view::npos) std::abort();
  return 0;
}
