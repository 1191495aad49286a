// Counting UTF-8 text by characters rather than bytes.
#pragma once

#include <cstddef>
#include <string>

namespace standin::common {

// The characters (code points) of UTF-8 text `s`.
inline std::size_t CharCount(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The byte offset of character `index` (0-based) in `s`; its size when
// `index` is past the end.
inline std::size_t ByteOffset(const std::string& s, std::size_t index) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == index) return i;
      ++n;
    }
  }
  return s.size();
}

}  // namespace standin::common
