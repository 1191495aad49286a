// Expected<T, E>: a value, or the reason E it could not be had. The form of
// Result<T> inside the database layer, whose failures carry what the layer
// decides on (the driver's diagnostics, why no connection could be had)
// before they become an Error with the client's text.
//
//   Expected<bool, Diag> row = stmt.Fetch();
//   if (!row) return Unexpected(row.reason());
//   if (*row) ...
//
// Plain values.
#pragma once

#include <utility>
#include <variant>

namespace itemgate::db::internal {

template <class E>
struct Unexpected {
  explicit Unexpected(E r) : reason(std::move(r)) {}
  E reason;
};

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(Unexpected<E> failure)
      : v_(std::in_place_index<1>, std::move(failure.reason)) {}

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

  // REQUIRES: !ok()
  const E& reason() const& { return std::get<1>(v_); }
  E&& reason() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

}  // namespace itemgate::db::internal
