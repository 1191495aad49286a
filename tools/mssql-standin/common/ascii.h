// ASCII case folding for names and keywords (SQL identifiers compare without
// regard to ASCII case).
#pragma once

#include <cctype>
#include <string>

namespace standin::common {

inline std::string AsciiLower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace standin::common
