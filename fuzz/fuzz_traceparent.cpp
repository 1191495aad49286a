// Fuzzes traceparent reading: an accepted header gives 32 lower-case hex
// digits taken from the header itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/http/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto id = itemgate::http::TraceIdFromTraceparent(input);
  if (!id) return 0;
  if (id->size() != 32 || input.substr(3, 32) != *id) std::abort();
  for (char c : *id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  }
  return 0;
}
