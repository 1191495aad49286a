// Configuration tree and value forms.
#include "core/config/value.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <charconv>
#include <cmath>

namespace itemgate::config {
namespace {

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void AppendJson(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; break;
    case Value::Kind::kText: AppendJsonString(out, v.Scalar()); break;
    case Value::Kind::kNumber:
    case Value::Kind::kBool: out += v.Scalar(); break;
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

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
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

const Value* Value::FindKey(std::string_view key, std::string_view long_name) const {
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
      if (ec != std::errc() || p != key.data() + key.size() || idx >= cur->list_.size()) return nullptr;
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
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

bool ParseBool(std::string_view text) {
  const std::string s = Lower(text);
  return !(s.empty() || s == "false" || s == "off" || s == "no" || s == "0" || s == "f");
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t v = 0;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> ParseDuration(std::string_view text) {
  if (auto n = ParseInt(text)) return n;  // a plain number counts nanoseconds
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long double total = 0;
  // Leading whole days.
  if (auto d = s.find('d'); d != std::string_view::npos) {
    auto days = ParseInt(s.substr(0, d));
    if (!days || *days < 0) return std::nullopt;
    total += static_cast<long double>(*days) * 86400e9L;
    s.remove_prefix(d + 1);
    if (s.empty()) return static_cast<std::int64_t>(negative ? -total : total);
  }
  if (s == "0") return 0;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return std::nullopt;
    const std::string num(s.substr(0, i));
    if (num == "." || std::count(num.begin(), num.end(), '.') > 1) return std::nullopt;
    const long double value = std::strtold(num.c_str(), nullptr);
    s.remove_prefix(i);
    std::size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') ++j;
    const std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale = 0;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3L;
    else if (unit == "ms") scale = 1e6L;
    else if (unit == "s") scale = 1e9L;
    else if (unit == "m") scale = 60e9L;
    else if (unit == "h") scale = 3600e9L;
    else return std::nullopt;
    total += value * scale;
  }
  if (total > 9.2e18L) return std::nullopt;
  return static_cast<std::int64_t>(negative ? -total : total);
}

std::optional<std::int64_t> ParseSize(std::string_view text) {
  if (auto n = ParseInt(text)) return n;
  std::size_t i = 0;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  if (i == 0) return std::nullopt;
  const std::string num(text.substr(0, i));
  if (num == "." || std::count(num.begin(), num.end(), '.') > 1) return std::nullopt;
  std::string unit = Lower(text.substr(i));
  if (unit.size() == 2 && (unit[1] == 'b' || unit[1] == 'i')) unit.resize(1);
  static constexpr std::string_view kUnits = "bkmgtpezy";
  if (unit.size() != 1) return std::nullopt;
  const auto pos = kUnits.find(unit[0]);
  if (pos == std::string_view::npos) return std::nullopt;
  const long double bytes = std::strtold(num.c_str(), nullptr) * std::pow(1024.0L, static_cast<long double>(pos));
  if (bytes > 9.2e18L) return std::nullopt;
  return static_cast<std::int64_t>(bytes);
}

}  // namespace itemgate::config
