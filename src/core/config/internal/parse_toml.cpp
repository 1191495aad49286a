// TOML reader on toml++. Tables keep the order their keys were written in.
#include <algorithm>
#include <charconv>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/config/format.h"
#include "core/config/internal/parsers.h"

namespace itemgate::config::internal {
namespace {

// Parses TOML with toml++ and converts the library's nodes into a Value tree, recursing once per
// level of tables and arrays. TomlTooDeep has to run before the library sees the text, because the
// parser itself recurses; Convert then applies the limit again to the nodes it visits. Numbers are
// kept as text, and dates and times become texts in the form the library streams them.
std::string FloatText(double d) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

template <class T>
std::string Streamed(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

bool Before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

Result<Value> Convert(const toml::node& node, int depth) {
  if (depth > kMaxDepth) return TooDeep();
  if (const auto* table = node.as_table()) {
    std::vector<std::pair<std::string_view, const toml::node*>> members;
    for (const auto& [key, child] : *table) members.emplace_back(key.str(), &child);
    // The library iterates a table by sorted key, so the written order is recovered from the start
    // positions of the values: "b = 1" followed by "a = 2" gives b, then a.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
      return Before(a.second->source().begin, b.second->source().begin);
    });
    Value out = Value::MakeMap();
    for (const auto& [key, child] : members) {
      Result<Value> v = Convert(*child, depth + 1);
      if (!v) return v.error();
      out.map().emplace_back(std::string(key), std::move(*v));
    }
    return out;
  }
  if (const auto* array = node.as_array()) {
    Value out = Value::MakeList();
    for (const auto& child : *array) {
      Result<Value> v = Convert(child, depth + 1);
      if (!v) return v.error();
      out.list().push_back(std::move(*v));
    }
    return out;
  }
  if (const auto* s = node.as_string()) return Value::Text(s->get());
  if (const auto* i = node.as_integer()) return Value::Number(std::to_string(i->get()));
  if (const auto* f = node.as_floating_point()) return Value::Number(FloatText(f->get()));
  if (const auto* b = node.as_boolean()) return Value::Bool(b->get());
  if (const auto* d = node.as_date()) return Value::Text(Streamed(d->get()));
  if (const auto* t = node.as_time()) return Value::Text(Streamed(t->get()));
  if (const auto* dt = node.as_date_time()) return Value::Text(Streamed(dt->get()));
  return Value();
}

}  // namespace

bool IsValidToml(std::string_view text) {
  // Text that is nested too deeply is reported as not valid, with no separate sign of the cause;
  // ParseToml returns TooDeep() for it.
  if (TomlTooDeep(text)) return false;
  try {
    (void)toml::parse(text);
    return true;
  } catch (const toml::parse_error&) {
    return false;
  }
}

Result<Value> ParseToml(std::string_view text) {
  if (TomlTooDeep(text)) return TooDeep();
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Error::New(fmt::format("line {}, column {}: {}", at.line, at.column,
                                  e.description()));
  }
  // The root table is depth 0, so a node at depth kMaxDepth is still accepted.
  return Convert(table, 0);
}

}  // namespace itemgate::config::internal
