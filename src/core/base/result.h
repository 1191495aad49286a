// Result<T>: a value or an Error, returned by everything that can fail.
//
//   Result<std::optional<TItemInfo>> r = dao.GetByUsercode(ctx, code);
//   if (!r) return r.error();
//   if (!r->has_value()) ...   // "no row" is a success holding nullopt
//
// Never holds both; an empty Error converts into a Result only by mistake,
// which is caught in debug builds.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "core/base/error.h"

namespace itemgate {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {
    assert(!std::get<1>(v_).ok() && "Result made from an empty Error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error; empty when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace itemgate
