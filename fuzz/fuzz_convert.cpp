// Fuzzes the text and number conversions. Input: the text read as an
// integer and as a float. Written numbers must read back to themselves:
// IntToText -> TextToInt, and FloatToText -> TextToFloat for finite values.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/convert/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace itemgate::convert;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::int64_t n = TextToInt(text);
  if (TextToInt(IntToText(n)) != n) std::abort();

  const double x = TextToFloat(text);
  const std::string written = FloatToText(x);
  if (written.empty()) std::abort();
  if (std::isfinite(x)) {
    const double back = TextToFloat(written);
    if (std::memcmp(&back, &x, sizeof x) != 0) std::abort();
    if (written.find_first_of("eE") != std::string::npos) std::abort();
  }

  // The raw bytes as a double, whatever they hold, must print and read back.
  if (size >= sizeof(double)) {
    double raw;
    std::memcpy(&raw, data, sizeof raw);
    const std::string s = FloatToText(raw);
    if (std::isfinite(raw)) {
      const double back = TextToFloat(s);
      if (std::memcmp(&back, &raw, sizeof raw) != 0) std::abort();
    }
  }
  return 0;
}
