// A value or the error that kept it from being made: the return type of platform calls whose
// failures the caller logs or acts on. Holds exactly one of the two.
#pragma once

#include <utility>
#include <variant>

namespace platform {

template <typename E>
struct Unexpected {
  E error;
};
template <typename E>
Unexpected(E) -> Unexpected<E>;

template <typename T, typename E>
class Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <typename F>
  Expected(Unexpected<F> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // The value; only when has_value().
  T& value() & { return checked<0>(); }
  const T& value() const& { return checked<0>(); }
  T&& value() && { return std::move(checked<0>()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; only when !has_value().
  const E& error() const { return checked<1>(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  T value_or(U&& fallback) && {
    return has_value() ? std::move(*this).value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Asking for the side that is not there throws std::bad_variant_access: a caller's mistake.
  template <std::size_t I>
  auto& checked() {
    return std::get<I>(state_);
  }
  template <std::size_t I>
  const auto& checked() const {
    return std::get<I>(state_);
  }

  std::variant<T, E> state_;
};

}  // namespace platform
