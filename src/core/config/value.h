// Value: the tree a configuration file becomes, whatever its format. Maps
// keep the file's key order, scalars keep their written text (numbers are
// not converted until a setting asks for them).
//
//   const Value* v = tree.Get("server.default.address");
//   if (v) address = v->AsText();
//
// A Value is a plain value; a shared tree is never changed after parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace itemgate::config {

class Value {
 public:
  enum class Kind { kNull, kText, kNumber, kBool, kList, kMap };
  using Map = std::vector<std::pair<std::string, Value>>;
  using List = std::vector<Value>;

  Value() = default;
  static Value Text(std::string s) { return Value(Kind::kText, std::move(s)); }
  static Value Number(std::string literal) {
    return Value(Kind::kNumber, std::move(literal));
  }
  static Value Bool(bool b) { return Value(Kind::kBool, b ? "true" : "false"); }
  static Value MakeList() {
    Value v;
    v.kind_ = Kind::kList;
    return v;
  }
  static Value MakeMap() {
    Value v;
    v.kind_ = Kind::kMap;
    return v;
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsScalar() const {
    return kind_ == Kind::kText || kind_ == Kind::kNumber ||
           kind_ == Kind::kBool;
  }
  bool IsMap() const { return kind_ == Kind::kMap; }
  bool IsList() const { return kind_ == Kind::kList; }

  // The written text of a scalar ("8000", "true", "30s"); empty for others.
  const std::string& Scalar() const { return scalar_; }
  // Scalars as their text; null as ""; lists and maps as compact JSON.
  std::string AsText() const;

  const Map& map() const { return map_; }
  Map& map() { return map_; }
  const List& list() const { return list_; }
  List& list() { return list_; }

  // Map member by exact key; nullptr when absent or not a map.
  const Value* Find(std::string_view key) const;
  // Map member by the settings key rule: the exact key first, else the first
  // key whose ASCII letters and digits equal `long_name`'s, ignoring case.
  const Value* FindKey(std::string_view key, std::string_view long_name) const;
  const Value* FindKey(std::string_view key) const { return FindKey(key, key); }
  // Value at a dotted path (keys compared exactly; list elements by index);
  // nullptr for an empty path or one that leads nowhere.
  const Value* Get(std::string_view path) const;

  // Sets (or replaces) a map member; REQUIRES IsMap() or IsNull().
  Value& Set(std::string key, Value v);
  // Appends to a list; REQUIRES IsList() or IsNull().
  Value& Append(Value v);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Value(Kind k, std::string s) : kind_(k), scalar_(std::move(s)) {}
  Kind kind_ = Kind::kNull;
  std::string scalar_;
  List list_;
  Map map_;
};

// The key rule's comparison form: ASCII letters and digits only, lower case.
std::string LooseKey(std::string_view key);

// Value forms of settings. Each returns nullopt when the text cannot be read.
// Boolean: false, off, no, 0, f and "" (any case) are false; all else true.
bool ParseBool(std::string_view text);
std::optional<std::int64_t> ParseInt(std::string_view text);
// Duration in nanoseconds: a plain number counts nanoseconds; else units
// ns, us, ms, s, m, h, optionally led by whole days "d" (1d12h, 1.5h, 30s).
std::optional<std::int64_t> ParseDuration(std::string_view text);
// Size in bytes: whole bytes, or digits and "." then b,k,m,g,t,p,e,z,y (any
// case, optional trailing b or i); powers of 1024. Never negative.
std::optional<std::int64_t> ParseSize(std::string_view text);

// The text that refuses a setting's value, the same for every section:
//   invalid value "<v as text>" for <section> setting "<key>": expected
//   <expected>
std::string InvalidValueText(std::string_view section, std::string_view key,
                             const Value& v, std::string_view expected);

}  // namespace itemgate::config
