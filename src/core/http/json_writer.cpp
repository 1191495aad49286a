// The JSON writer. Texts are copied in runs of bytes that need no escape,
// so the common case is one append per string.
#include "core/http/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace itemgate::http {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copied as is; 1: needs an escape; 2: lead byte of a multi-byte
// sequence (validated, and checked for U+2028/U+2029).
constexpr std::array<std::uint8_t, 256> MakeClass() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kClass = MakeClass();

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) {
    return static_cast<unsigned char>(s[i + k]);
  };
  const unsigned char c = b(0);
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// What cannot be written, or nullptr when everything was. The values are
// walked once; a failure stops the walk and leaves a partial text.
using Unwritable = const char*;

Unwritable AppendValue(std::string& out, const JsonValue& v);

Unwritable AppendMembers(std::string& out, const JsonValue::Members& members,
                         bool sorted) {
  out.push_back('{');
  if (sorted && members.size() > 1) {
    std::vector<const std::pair<std::string, JsonValue>*> order;
    order.reserve(members.size());
    for (const auto& m : members) order.push_back(&m);
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    bool first = true;
    for (const auto* m : order) {
      if (!first) out.push_back(',');
      first = false;
      AppendJsonString(out, m->first);
      out.push_back(':');
      if (Unwritable u = AppendValue(out, m->second)) return u;
    }
  } else {
    bool first = true;
    for (const auto& m : members) {
      if (!first) out.push_back(',');
      first = false;
      AppendJsonString(out, m.first);
      out.push_back(':');
      if (Unwritable u = AppendValue(out, m.second)) return u;
    }
  }
  out.push_back('}');
  return nullptr;
}

Unwritable AppendValue(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      out.append("null");
      return nullptr;
    case JsonValue::Kind::kBool:
      out.append(v.AsBool() ? "true" : "false");
      return nullptr;
    case JsonValue::Kind::kInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsInt());
      out.append(buf, r.ptr);
      return nullptr;
    }
    case JsonValue::Kind::kDouble: {
      const double d = v.AsDouble();
      if (std::isnan(d)) return "JSON cannot represent NaN";
      if (std::isinf(d)) {
        return d > 0 ? "JSON cannot represent +Inf"
                     : "JSON cannot represent -Inf";
      }
      AppendJsonDouble(out, d);
      return nullptr;
    }
    case JsonValue::Kind::kString:
      AppendJsonString(out, v.AsString());
      return nullptr;
    case JsonValue::Kind::kNumberText:
      out.append(v.AsString());
      return nullptr;
    case JsonValue::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.Items()) {
        if (!first) out.push_back(',');
        first = false;
        if (Unwritable u = AppendValue(out, item)) return u;
      }
      out.push_back(']');
      return nullptr;
    }
    case JsonValue::Kind::kRecord:
      return AppendMembers(out, v.MembersOf(), /*sorted=*/false);
    case JsonValue::Kind::kMap:
      return AppendMembers(out, v.MembersOf(), /*sorted=*/true);
  }
  return nullptr;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::uint8_t cls = kClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      const std::size_t n = Utf8Length(s, i);
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(s.data() + run, i - run);
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028"
                                                                : "\\u2029");
        i += 3;
        run = i;
      } else if (n != 0) {
        i += n;
      } else {
        out.append(s.data() + run, i - run);
        out.append("\\ufffd");
        ++i;
        run = i;
      }
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void AppendJsonDouble(std::string& out, double d) {
  const double a = std::fabs(d);
  char buf[64];
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Shortest scientific form, then the exponent without leading zeros:
    // "1e-07" becomes "1e-7", "1e+21" stays.
    auto r =
        std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    char* e = std::find(buf, r.ptr, 'e');
    out.append(buf, e);
    if (e == r.ptr) return;
    out.push_back('e');
    const char* p = e + 1;
    if (p < r.ptr && (*p == '+' || *p == '-')) out.push_back(*p++);
    while (p + 1 < r.ptr && *p == '0') ++p;
    out.append(p, static_cast<std::size_t>(r.ptr - p));
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

Error AppendJson(std::string& out, const JsonValue& v) {
  const std::size_t before = out.size();
  if (Unwritable u = AppendValue(out, v)) {
    out.resize(before);
    return Error::New(u);
  }
  return Error();
}

Result<std::string> WriteJson(const JsonValue& v) {
  std::string out;
  if (Error e = AppendJson(out, v)) return e;
  return out;
}

}  // namespace itemgate::http
