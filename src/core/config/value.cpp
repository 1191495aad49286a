// Configuration tree and value forms.
#include "core/config/value.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/base/ascii.h"

namespace itemgate::config {
namespace {

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void AppendJson(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      break;
    case Value::Kind::kText:
      AppendJsonString(out, v.Scalar());
      break;
    case Value::Kind::kNumber:
    case Value::Kind::kBool:
      out += v.Scalar();
      break;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.list()) {
        if (!first) out += ',';
        first = false;
        AppendJson(out, e);
      }
      out += ']';
      break;
    }
    case Value::Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.map()) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, k);
        out += ':';
        AppendJson(out, e);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string Value::AsText() const {
  if (IsScalar()) return scalar_;
  if (IsNull()) return {};
  std::string out;
  AppendJson(out, *this);
  return out;
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kMap) return nullptr;
  for (const auto& [k, v] : map_) {
    if (k == key) return &v;
  }
  return nullptr;
}

const Value* Value::FindKey(std::string_view key,
                            std::string_view long_name) const {
  if (const Value* v = Find(key)) return v;
  if (kind_ != Kind::kMap) return nullptr;
  const std::string want = LooseKey(long_name);
  for (const auto& [k, v] : map_) {
    if (LooseKey(k) == want) return &v;
  }
  return nullptr;
}

const Value* Value::Get(std::string_view path) const {
  if (path.empty()) return nullptr;
  const Value* cur = this;
  while (cur != nullptr) {
    const auto dot = path.find('.');
    const std::string_view key = path.substr(0, dot);
    if (cur->IsList()) {
      std::size_t idx = 0;
      auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), idx);
      if (ec != std::errc() || p != key.data() + key.size() ||
          idx >= cur->list_.size())
        return nullptr;
      cur = &cur->list_[idx];
    } else {
      cur = cur->Find(key);
    }
    if (dot == std::string_view::npos) return cur;
    path.remove_prefix(dot + 1);
  }
  return nullptr;
}

Value& Value::Set(std::string key, Value v) {
  kind_ = Kind::kMap;
  for (auto& [k, e] : map_) {
    if (k == key) {
      e = std::move(v);
      return e;
    }
  }
  map_.emplace_back(std::move(key), std::move(v));
  return map_.back().second;
}

Value& Value::Append(Value v) {
  kind_ = Kind::kList;
  list_.push_back(std::move(v));
  return list_.back();
}

std::string LooseKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out += ascii::Lower(c);
    }
  }
  return out;
}

bool ParseBool(std::string_view text) {
  const std::string s = ascii::Lowered(text);
  return !(s.empty() || s == "false" || s == "off" || s == "no" || s == "0" ||
           s == "f");
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t v = 0;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty())
    return std::nullopt;
  return v;
}

namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads leading digits of `s` into `v`; false on overflow past 2^63.
bool TakeDigits(std::string_view& s, std::uint64_t& v, std::size_t& count) {
  count = 0;
  v = 0;
  while (count < s.size() && IsDigit(s[count])) {
    if (v > (kMaxMagnitude - 9) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(s[count] - '0');
    ++count;
  }
  s.remove_prefix(count);
  return true;
}

std::uint64_t DurationUnit(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return 60ULL * 1000000000;
  if (unit == "h") return 3600ULL * 1000000000;
  return 0;
}

// Exact parse of a sequence of <number><unit> components in nanoseconds.
std::optional<std::uint64_t> ParseComponents(std::string_view s) {
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!s.empty()) {
    std::uint64_t whole = 0;
    std::size_t whole_digits = 0;
    if (!TakeDigits(s, whole, whole_digits)) return std::nullopt;
    // The fraction is kept as digits and a scale; digits beyond what fits
    // are dropped, they are below a nanosecond for every unit.
    std::uint64_t frac = 0;
    double scale = 1;
    std::size_t frac_digits = 0;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      while (!s.empty() && IsDigit(s.front())) {
        if (!overflow && frac <= (kMaxMagnitude - 9) / 10) {
          frac = frac * 10 + static_cast<std::uint64_t>(s.front() - '0');
          scale *= 10;
        } else {
          overflow = true;
        }
        s.remove_prefix(1);
        ++frac_digits;
      }
    }
    if (whole_digits == 0 && frac_digits == 0) return std::nullopt;
    std::size_t j = 0;
    while (j < s.size() && !IsDigit(s[j]) && s[j] != '.') ++j;
    const std::uint64_t unit = DurationUnit(s.substr(0, j));
    if (unit == 0) return std::nullopt;
    s.remove_prefix(j);
    if (whole > kMaxMagnitude / unit) return std::nullopt;
    std::uint64_t part = whole * unit;
    if (frac > 0) {
      part += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                         (static_cast<double>(unit) / scale));
    }
    if (part > kMaxMagnitude || total > kMaxMagnitude - part) {
      return std::nullopt;
    }
    total += part;
  }
  return total;
}

}  // namespace

std::optional<std::int64_t> ParseDuration(std::string_view text) {
  if (auto n = ParseInt(text)) return n;  // a plain number counts nanoseconds
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  // Leading whole days; the rest may then be empty.
  if (const auto d = s.find('d'); d != std::string_view::npos) {
    std::string_view days_text = s.substr(0, d);
    std::uint64_t days = 0;
    std::size_t digits = 0;
    if (!TakeDigits(days_text, days, digits) || digits == 0 ||
        !days_text.empty()) {
      return std::nullopt;
    }
    constexpr std::uint64_t kDay = 86400ULL * 1000000000;
    if (days > kMaxMagnitude / kDay) return std::nullopt;
    total = days * kDay;
    s.remove_prefix(d + 1);
  }
  if (!s.empty()) {
    const auto rest = ParseComponents(s);
    if (!rest || *rest > kMaxMagnitude - total) return std::nullopt;
    total += *rest;
  }
  if (total == kMaxMagnitude && !negative) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(0 - total);
  return static_cast<std::int64_t>(total);
}

std::optional<std::int64_t> ParseSize(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (IsDigit(text[i]) || text[i] == '.')) ++i;
  if (i == 0) return std::nullopt;
  const std::string num(text.substr(0, i));
  if (num == "." || std::count(num.begin(), num.end(), '.') > 1) {
    return std::nullopt;
  }
  std::string unit = ascii::Lowered(text.substr(i));
  if (unit.empty()) {
    if (num.find('.') != std::string::npos) return std::nullopt;
    return ParseInt(num);
  }
  if (unit.size() == 2 && (unit[1] == 'b' || unit[1] == 'i')) unit.resize(1);
  static constexpr std::string_view kUnits = "bkmgtpezy";
  if (unit.size() != 1) return std::nullopt;
  const auto pos = kUnits.find(unit[0]);
  if (pos == std::string_view::npos) return std::nullopt;
  const long double bytes = std::strtold(num.c_str(), nullptr) *
                            std::pow(1024.0L, static_cast<long double>(pos));
  if (bytes >= 9.2e18L) return std::nullopt;
  return static_cast<std::int64_t>(bytes);
}

std::string InvalidValueText(std::string_view section, std::string_view key,
                             const Value& v, std::string_view expected) {
  std::string out = "invalid value \"" + v.AsText() + "\" for ";
  out.append(section);
  out += " setting \"";
  out.append(key);
  out += "\": expected ";
  out.append(expected);
  return out;
}

}  // namespace itemgate::config
