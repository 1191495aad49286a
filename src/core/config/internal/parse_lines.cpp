// The two line-based readers of our own: INI (sections become nested maps)
// and properties (dotted keys become nested maps, with the usual escapes).
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/ascii.h"
#include "core/base/utf8.h"
#include "core/config/format.h"
#include "core/config/internal/parsers.h"

namespace itemgate::config::internal {
namespace {

// Reads INI and properties text into nested maps whose leaves are texts. Both parsers reduce an
// entry to a path of names and pass it to SetAt, which has MapAt make the maps on the way and
// reports a clash between a value and a section. INI builds the path from the section header and
// the key; properties joins continued lines, splits key from value, undoes the escapes and then
// cuts the key at its dots. The LooksLike checks scan the same kinds of line without building a
// tree.
std::vector<std::string> SplitDots(std::string_view s) {
  std::vector<std::string> parts;
  while (true) {
    const auto dot = s.find('.');
    // Without a dot, npos takes all that is left. "a..b" gives "a", "" and "b", and an empty
    // string gives one empty part, so the result is never empty.
    parts.emplace_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

// The map at `path` below `root`, made where missing. Fails when a step is
// already a value that is no map. The pointer is valid until the tree is
// changed again.
Result<Value*> MapAt(Value& root, const std::vector<std::string>& path,
                     std::size_t count, std::size_t line) {
  if (count > static_cast<std::size_t>(kMaxDepth)) return TooDeep();
  Value* cur = &root;
  for (std::size_t i = 0; i < count; ++i) {
    Value* next = nullptr;
    for (auto& [k, v] : cur->map()) {
      if (k == path[i]) next = &v;
    }
    if (next == nullptr) {
      next = &cur->Set(path[i], Value::MakeMap());
    } else if (!next->IsMap()) {
      return Error::New(fmt::format("line {}: \"{}\" is already a value, not a section",
                                    line, path[i]));
    }
    cur = next;
  }
  return cur;
}

// Sets root[path...] = v; a map already there is not replaced by a value.
Error SetAt(Value& root, const std::vector<std::string>& path, Value v,
            std::size_t line) {
  // The path needs at least one name, or size() - 1 would wrap around; both callers see to that.
  Result<Value*> parent = MapAt(root, path, path.size() - 1, line);
  if (!parent) return parent.error();
  if (const Value* old = (*parent)->Find(path.back()); old && old->IsMap()) {
    return Error::New(fmt::format("line {}: \"{}\" is already a section, not a value",
                                  line, path.back()));
  }
  (*parent)->Set(path.back(), std::move(v));
  return {};
}

bool IsIniComment(std::string_view t) {
  return t.empty() || t.front() == ';' || t.front() == '#';
}

// The size test comes first because front() and back() need a non-empty view.
bool IsSectionLine(std::string_view t) {
  return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

// Removes one matching pair of quotes and handles no escapes inside. The size test keeps a lone
// quote from counting as both ends.
std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

// --- properties ---

bool IsPropSpace(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::string_view SkipSpace(std::string_view s) {
  while (!s.empty() && IsPropSpace(s.front())) s.remove_prefix(1);
  return s;
}

// A logical line: its text (continuations joined) and its first line number.
struct LogicalLine {
  std::string text;
  std::size_t number;
};

std::vector<LogicalLine> LogicalLines(std::string_view text) {
  const auto lines = SplitLines(text);
  std::vector<LogicalLine> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = SkipSpace(lines[i]);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    LogicalLine logical{"", i + 1};
    while (true) {
      // An odd run of trailing backslashes continues the line; an even run is made of escaped
      // backslashes. So "a\" goes on, while "a\\" ends here.
      std::size_t slashes = 0;
      while (slashes < line.size() && line[line.size() - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0 || i + 1 >= lines.size()) {
        // On the last line there is nothing to join, so the continuation backslash is just
        // dropped.
        if (slashes % 2 == 1) line.remove_suffix(1);
        logical.text += line;
        break;
      }
      line.remove_suffix(1);
      logical.text += line;
      // Advances the outer loop's index too, so a joined line is not read again. It is not tested
      // for being a comment: a leading "#" here is text.
      line = SkipSpace(lines[++i]);
    }
    out.push_back(std::move(logical));
  }
  return out;
}

// Reads the first four characters and ignores the rest. On failure cp may hold a partial value, so
// use it only after true.
bool Hex4(std::string_view s, unsigned& cp) {
  if (s.size() < 4) return false;
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = s[i];
    cp <<= 4;
    if (c >= '0' && c <= '9') cp |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') cp |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') cp |= static_cast<unsigned>(c - 'A' + 10);
    else return false;
  }
  return true;
}

Result<std::string> Unescape(std::string_view s, std::size_t line) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        unsigned cp = 0;
        if (!Hex4(s.substr(i + 1), cp)) {
          return Error::New(fmt::format("line {}: malformed \\uxxxx escape", line));
        }
        // Leaves i on the last hex digit; the loop's own step then moves past it.
        i += 4;
        unsigned low = 0;
        // A high surrogate needs a low one in the next escape. For D83D and DE00 the sum is
        // 0x10000 + 0xF400 + 0x200 = 0x1F600, and the six characters of the second escape are
        // skipped.
        if (cp >= 0xD800 && cp <= 0xDBFF && s.substr(i + 1, 2) == "\\u" &&
            Hex4(s.substr(i + 3), low) && low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
          cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
        }
        AppendUtf8(out, cp);
        break;
      }
      // Other escaped characters stand for themselves, so "\=" gives "=" and "\\" gives one
      // backslash.
      default: out += c;
    }
  }
  return out;
}

// Splits a logical line into its raw key and raw value.
std::pair<std::string_view, std::string_view> SplitProperty(std::string_view s) {
  std::size_t k = 0;
  while (k < s.size()) {
    if (s[k] == '\\') {
      // Steps over the escaped character, so "a\=b = c" splits into "a\=b" and "c". A backslash at
      // the very end takes k past the size, which the min below corrects.
      k += 2;
      continue;
    }
    if (s[k] == '=' || s[k] == ':' || IsPropSpace(s[k])) break;
    ++k;
  }
  k = std::min(k, s.size());
  const std::string_view key = s.substr(0, k);
  std::string_view rest = SkipSpace(s.substr(k));
  // Takes at most one separator: "a = = b" has the value "= b", and "a b" has the value "b".
  if (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) {
    rest = SkipSpace(rest.substr(1));
  }
  return {key, rest};
}

bool HasUnescapedEquals(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '=') return true;
  }
  return false;
}

}  // namespace

bool LooksLikeIni(std::string_view text) {
  bool section = false;
  for (std::string_view line : SplitLines(text)) {
    const std::string_view t = ascii::TrimSpace(line);
    if (IsIniComment(t)) continue;
    if (IsSectionLine(t)) {
      section = true;
    } else if (t.find('=') == std::string_view::npos) {
      // One such line settles it. A "key: value" line fails here too, although ParseIni would read
      // it.
      return false;
    }
  }
  return section;
}

Result<Value> ParseIni(std::string_view text) {
  Value root = Value::MakeMap();
  std::vector<std::string> section;
  std::size_t number = 0;
  for (std::string_view line : SplitLines(text)) {
    ++number;
    const std::string_view t = ascii::TrimSpace(line);
    if (IsIniComment(t)) continue;
    if (IsSectionLine(t)) {
      section.clear();
      for (auto& part : SplitDots(t.substr(1, t.size() - 2))) {
        section.emplace_back(ascii::TrimSpace(part));
      }
      // Made at the header, so a section without keys still appears in the tree and a clash is
      // reported with the header's line number.
      Result<Value*> made = MapAt(root, section, section.size(), number);
      if (!made) return made.error();
      continue;
    }
    // The first separator of either kind wins: "a:b=c" gives the key "a" and the value "b=c".
    const auto sep = t.find_first_of("=:");
    if (sep == std::string_view::npos || sep == 0) {
      return Error::New(fmt::format("line {}: expected \"key = value\" or \"[section]\"", number));
    }
    std::vector<std::string> path = section;
    // The key is not split at dots: under [a.b], "c.d = 1" has the path a, b, "c.d".
    path.emplace_back(ascii::TrimSpace(t.substr(0, sep)));
    if (Error e =
            SetAt(root, path,
                  Value::Text(Unquote(ascii::TrimSpace(t.substr(sep + 1)))),
                  number)) {
      return e;
    }
  }
  return root;
}

bool LooksLikeProperties(std::string_view text) {
  const auto lines = LogicalLines(text);
  // Text with nothing but blanks and comments is not claimed as properties.
  if (lines.empty()) return false;
  for (const auto& line : lines) {
    if (!HasUnescapedEquals(line.text)) return false;
  }
  return true;
}

Result<Value> ParseProperties(std::string_view text) {
  Value root = Value::MakeMap();
  for (const auto& line : LogicalLines(text)) {
    const auto [raw_key, raw_value] = SplitProperty(line.text);
    Result<std::string> key = Unescape(raw_key, line.number);
    if (!key) return key.error();
    Result<std::string> value = Unescape(raw_value, line.number);
    if (!value) return value.error();
    if (key->empty()) {
      return Error::New(fmt::format("line {}: empty key", line.number));
    }
    if (Error e = SetAt(root, SplitDots(*key), Value::Text(std::move(*value)), line.number)) {
      return e;
    }
  }
  return root;
}

}  // namespace itemgate::config::internal
