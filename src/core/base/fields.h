// Field tables: one table per record type lists its fields (name, column,
// JSON name, type, member pointer). That single table drives request
// binding, row-to-record mapping, the update's SET list, the diagnostic
// console line and the API description; no other list of the same fields
// is written by hand.
//
//   for (const auto& f : FieldsOf<TItemInfo>()) { f.column; f.Get(item); }
//
// Tables are constant after static initialisation; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/datetime.h"

namespace itemgate {

enum class FieldType { kInt64, kDouble, kFloat, kText, kDateTime };

// The value of one field, by type.
using FieldValue =
    std::variant<std::int64_t, double, float, std::string, OptDateTime>;

template <class Record>
struct Field {
  using Member = std::variant<std::int64_t Record::*, double Record::*,
                              float Record::*, std::string Record::*,
                              OptDateTime Record::*>;
  std::string_view name;    // field name, e.g. "Sxx"
  std::string_view column;  // column name, e.g. "sx#"; empty for API records
  std::string_view json;    // JSON name, e.g. "sxx"
  Member member;

  FieldType type() const { return static_cast<FieldType>(member.index()); }

  FieldValue Get(const Record& r) const {
    return std::visit([&](auto m) -> FieldValue { return r.*m; }, member);
  }
  // REQUIRES: v holds the field's type.
  void Set(Record& r, FieldValue v) const {
    std::visit(
        [&](auto m) {
          using T = std::remove_reference_t<decltype(r.*m)>;
          r.*m = std::get<T>(std::move(v));
        },
        member);
  }
  // The text member of an all-text record; REQUIRES type() == kText.
  std::string& Text(Record& r) const {
    return r.*std::get<std::string Record::*>(member);
  }
  const std::string& Text(const Record& r) const {
    return r.*std::get<std::string Record::*>(member);
  }
};

// Specialised by each record type next to its definition:
//   template <> std::span<const Field<TItemInfo>> FieldsOf<TItemInfo>();
template <class Record>
std::span<const Field<Record>> FieldsOf();

// True when the value counts as empty: 0, empty text, no or zero date-time.
inline bool IsEmptyValue(const FieldValue& v) {
  switch (v.index()) {
    case 0: return std::get<0>(v) == 0;
    case 1: return std::get<1>(v) == 0;
    case 2: return std::get<2>(v) == 0;
    case 3: return std::get<3>(v).empty();
    default: return IsEmpty(std::get<4>(v));
  }
}

}  // namespace itemgate
