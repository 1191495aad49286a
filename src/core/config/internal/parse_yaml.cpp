// YAML reader on yaml-cpp. Plain scalars keep their written text; quoted
// ones are always text. Aliases are expanded, within a budget of values so
// that a small file cannot expand into an enormous tree.
#include <string>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "core/base/ascii.h"
#include "core/config/format.h"
#include "core/config/internal/parsers.h"

namespace itemgate::config::internal {
namespace {

constexpr long kMaxValues = 200000;

bool IsDigits(std::string_view s, bool hex = false) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') ||
                    (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  return true;
}

// YAML 1.2 core-schema numbers.
bool IsYamlNumber(std::string_view s) {
  if (s == ".inf" || s == "-.inf" || s == "+.inf" || s == ".nan" ||
      s == ".Inf" || s == "-.Inf" || s == "+.Inf" || s == ".NaN" ||
      s == ".INF" || s == "-.INF" || s == "+.INF" || s == ".NAN") {
    return true;
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    return IsDigits(s.substr(2), s[1] == 'x');
  }
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  const auto e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
    if (!IsDigits(exp)) return false;
  }
  const auto dot = mantissa.find('.');
  if (dot == std::string_view::npos) return IsDigits(mantissa);
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view frac = mantissa.substr(dot + 1);
  return (whole.empty() || IsDigits(whole)) && (frac.empty() || IsDigits(frac)) &&
         !(whole.empty() && frac.empty());
}

Value Scalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  if (node.Tag() != "?") return Value::Text(s);  // quoted or explicitly tagged
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
  if (IsYamlNumber(s)) return Value::Number(s);
  return Value::Text(s);
}

class Converter {
 public:
  Result<Value> Convert(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) return TooDeep();
    if (++count_ > kMaxValues) {
      return Error::New(fmt::format("more than {} values (alias expansion)", kMaxValues));
    }
    switch (node.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return Value();
      case YAML::NodeType::Scalar:
        return Scalar(node);
      case YAML::NodeType::Sequence: {
        Value out = Value::MakeList();
        for (const auto& child : node) {
          Result<Value> v = Convert(child, depth + 1);
          if (!v) return v.error();
          out.list().push_back(std::move(*v));
        }
        return out;
      }
      case YAML::NodeType::Map: {
        Value out = Value::MakeMap();
        for (const auto& kv : node) {
          if (!kv.first.IsScalar()) {
            return Error::New(fmt::format("line {}, column {}: map keys must be scalars",
                                          kv.first.Mark().line + 1, kv.first.Mark().column + 1));
          }
          Result<Value> v = Convert(kv.second, depth + 1);
          if (!v) return v.error();
          out.map().emplace_back(kv.first.Scalar(), std::move(*v));
        }
        return out;
      }
    }
    return Value();
  }

 private:
  long count_ = 0;
};

bool IsKeyLine(std::string_view line) {
  // "key:" or "key: value" with a key free of the characters that mark the
  // other line-based formats.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view key = line.substr(0, colon);
  if (key.find_first_of("=[]{}#") != std::string_view::npos) return false;
  const std::string_view rest = line.substr(colon + 1);
  return rest.empty() || rest.front() == ' ' || rest.front() == '\t';
}

}  // namespace

bool LooksLikeYaml(std::string_view text) {
  bool any = false;
  for (std::string_view line : SplitLines(text)) {
    const std::string_view t = ascii::TrimSpace(line);
    if (t.empty() || t.front() == '#' || t == "---" || t == "...") continue;
    if (line.front() == ' ' || line.front() == '\t') continue;  // nested content
    if (t == "-" || t.substr(0, 2) == "- ") {
      any = true;
      continue;
    }
    if (!IsKeyLine(t)) return false;
    any = true;
  }
  return any;
}

Result<Value> ParseYaml(std::string_view text) {
  if (YamlTooDeep(text)) return TooDeep();
  Result<Value> tree = Value();
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    Converter converter;
    tree = converter.Convert(root, 0);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Error::New(e.msg);
    return Error::New(fmt::format("line {}, column {}: {}", e.mark.line + 1,
                                  e.mark.column + 1, e.msg));
  }
  if (!tree) return tree;
  if (tree->IsNull()) return Value::MakeMap();
  return tree;
}

}  // namespace itemgate::config::internal
