// Nesting pre-checks for the parser libraries that recurse once per level
// of nesting: their content is measured by a small scanner first, so that a
// file nested deeper than we accept is refused before it can exhaust the
// stack (worker threads may have small stacks). The measures are upper
// bounds: they may count a level too many, never too few.
#include <algorithm>
#include <string>
#include <vector>

#include "core/base/ascii.h"
#include "core/config/format.h"
#include "core/config/internal/parsers.h"

namespace itemgate::config::internal {

bool YamlTooDeep(std::string_view text) {
  std::vector<std::size_t> indents;  // open block levels, by indentation
  int flow = 0;                      // open flow collections
  char quote = 0;                    // inside '...' or "..."
  for (std::string_view line : SplitLines(text)) {
    int block = static_cast<int>(indents.size());
    if (flow == 0 && quote == 0) {
      const std::size_t n = line.find_first_not_of(' ');
      if (n == std::string_view::npos || line[n] == '#') continue;
      while (!indents.empty() && indents.back() >= n) indents.pop_back();
      indents.push_back(n);
      block = static_cast<int>(indents.size());
      // Compact nested sequences: "- - - a".
      std::string_view t = line.substr(n);
      while (t == "-" || t.substr(0, 2) == "- ") {
        ++block;
        t = ascii::TrimSpace(t.substr(1));
      }
    }
    int deepest = flow;
    char prev = ' ';
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quote != 0) {
        if (quote == '"' && c == '\\')
          ++i;
        else if (c == quote)
          quote = 0;
      } else if (c == '#' && (prev == ' ' || prev == '\t')) {
        break;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[' || c == '{') {
        deepest = std::max(deepest, ++flow);
      } else if ((c == ']' || c == '}') && flow > 0) {
        --flow;
      }
      prev = c;
    }
    if (block + deepest > kMaxDepth) return true;
  }
  return false;
}

bool TomlTooDeep(std::string_view text) {
  std::vector<char> open;  // open brackets and braces
  bool in_key = true;      // reading a key (dots nest tables)
  int dots = 0;
  enum { kNone, kBasic, kLiteral, kMultiBasic, kMultiLiteral } str = kNone;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const std::string_view rest = text.substr(i);
    switch (str) {
      case kBasic:
        if (c == '\\')
          ++i;
        else if (c == '"' || c == '\n')
          str = kNone;
        continue;
      case kLiteral:
        if (c == '\'' || c == '\n') str = kNone;
        continue;
      case kMultiBasic:
        if (c == '\\')
          ++i;
        else if (rest.substr(0, 3) == "\"\"\"")
          str = kNone, i += 2;
        continue;
      case kMultiLiteral:
        if (rest.substr(0, 3) == "'''") str = kNone, i += 2;
        continue;
      case kNone:
        break;
    }
    if (rest.substr(0, 3) == "\"\"\"") {
      str = kMultiBasic;
      i += 2;
    } else if (rest.substr(0, 3) == "'''") {
      str = kMultiLiteral;
      i += 2;
    } else if (c == '"') {
      str = kBasic;
    } else if (c == '\'') {
      str = kLiteral;
    } else if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c == '\n') {
      if (open.empty()) in_key = true, dots = 0;
    } else if (c == '[' || c == '{') {
      // A "[" read as part of a key opens a table header, whose dots still
      // nest; after "=" it opens an array.
      open.push_back(c);
      if (c == '{') in_key = true, dots = 0;
    } else if (c == ']' || c == '}') {
      if (!open.empty()) open.pop_back();
      if (c == '}') in_key = false;
    } else if (c == ',' && !open.empty() && open.back() == '{') {
      in_key = true;
      dots = 0;
    } else if (c == '=') {
      in_key = false;
    } else if (c == '.' && in_key) {
      ++dots;
    }
    if (static_cast<int>(open.size()) + dots > kMaxDepth) return true;
  }
  return false;
}

}  // namespace itemgate::config::internal
