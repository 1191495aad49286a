// JsonValue: what handlers give back and the envelope writes as JSON.
//
//   JsonValue m = JsonValue::Map();          // members written in key order
//   m.Add("productid", JsonValue::Str("42"));
//   JsonValue r = JsonValue::Record();       // members written as added
//   r.Add("categoryid", ...);
//
// A plain value; no sharing, no locks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace itemgate::http {

class JsonValue {
 public:
  enum class Kind {
    kNull,
    kBool,
    kInt,
    kDouble,
    kString,
    kNumberText,  // a number kept as its literal text, written as is
    kList,
    kRecord,      // members in the order they were added
    kMap,         // members in ascending byte order of their keys
  };
  using Members = std::vector<std::pair<std::string, JsonValue>>;

  JsonValue() = default;  // null
  static JsonValue Bool(bool b) { JsonValue v(Kind::kBool); v.i_ = b; return v; }
  static JsonValue Int(std::int64_t i) { JsonValue v(Kind::kInt); v.i_ = i; return v; }
  static JsonValue Double(double d) { JsonValue v(Kind::kDouble); v.d_ = d; return v; }
  static JsonValue Str(std::string s) { JsonValue v(Kind::kString); v.s_ = std::move(s); return v; }
  static JsonValue NumberText(std::string s) { JsonValue v(Kind::kNumberText); v.s_ = std::move(s); return v; }
  static JsonValue List() { return JsonValue(Kind::kList); }
  static JsonValue Record() { return JsonValue(Kind::kRecord); }
  static JsonValue Map() { return JsonValue(Kind::kMap); }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool AsBool() const { return i_ != 0; }
  std::int64_t AsInt() const { return i_; }
  double AsDouble() const { return d_; }
  const std::string& AsString() const { return s_; }  // kString, kNumberText
  const std::vector<JsonValue>& Items() const { return items_; }
  const Members& MembersOf() const { return members_; }  // kRecord, kMap (unsorted)

  // REQUIRES: kind() == kList.
  JsonValue& Push(JsonValue v) { items_.push_back(std::move(v)); return items_.back(); }
  // REQUIRES: kind() is kRecord or kMap. A map replaces an existing key.
  JsonValue& Add(std::string key, JsonValue v);
  // As Add without looking for an existing key, for builders that have
  // removed duplicates already (keeps building large maps linear).
  // REQUIRES: kind() is kRecord or kMap; for a map, `key` not present yet.
  JsonValue& AddNew(std::string key, JsonValue v) {
    members_.emplace_back(std::move(key), std::move(v));
    return members_.back().second;
  }

 private:
  explicit JsonValue(Kind k) : kind_(k) {}
  Kind kind_ = Kind::kNull;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<JsonValue> items_;
  Members members_;
};

inline JsonValue& JsonValue::Add(std::string key, JsonValue v) {
  if (kind_ == Kind::kMap) {
    for (auto& [k, e] : members_) {
      if (k == key) { e = std::move(v); return e; }
    }
  }
  members_.emplace_back(std::move(key), std::move(v));
  return members_.back().second;
}

}  // namespace itemgate::http
