// Platform: POSIX. Character set conversion with iconv.
#include <errno.h>
#include <iconv.h>

#include <string>

#include "core/http/charset.h"

namespace itemgate::http {

std::optional<std::string> ConvertToUtf8(std::string_view text,
                                         std::string_view charset) {
  const std::string from(charset);
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(text.size() * 2 + 16, '\0');
  char* in_ptr = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  std::size_t done = 0;
  bool ok = true;
  while (true) {
    char* out_ptr = out.data() + done;
    std::size_t out_left = out.size() - done;
    const std::size_t r =
        iconv(cd, in_left ? &in_ptr : nullptr, &in_left, &out_ptr, &out_left);
    done = out.size() - out_left;
    if (r != static_cast<std::size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    ok = false;  // EILSEQ or EINVAL: not valid text in that character set
    break;
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(done);
  return out;
}

}  // namespace itemgate::http
