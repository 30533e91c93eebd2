// Result<T>: a value or a failure.
// Not thread-safe for concurrent mutation; copies are independent.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "lib/errors/error.h"

namespace lib {

template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit from a value and from a failure, so functions can `return v;`
  // and `return err;`.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    assert(std::get<1>(v_) && "Result built from an empty Error");
    // Without asserts, still never a result that is neither value nor failure.
    if (!std::get<1>(v_)) v_.template emplace<1>(errors::New("result built from an empty error"));
  }
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The failure; empty when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace lib
