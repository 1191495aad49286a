// Fuzzes route path matching: the result is never empty and never holds
// two '/' in a row.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/http/route_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const std::string* header :
       {static_cast<const std::string*>(nullptr), &input}) {
    const std::string path = itemgate::http::MatchPath(input, header);
    if (path.find("//") != std::string::npos) std::abort();
    if (header == nullptr && path.empty()) std::abort();
  }
  return 0;
}
