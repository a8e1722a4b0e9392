#pragma once
// A small value-or-error type. std::expected would do, but the fuzz build uses clang 14 whose
// concepts support cannot compile libstdc++'s <expected>, so the layers share this one.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace support {

template <typename E>
struct Err {
  explicit Err(E v) : value(std::move(v)) {}  // a constructor, since clang 14 lacks aggregate deduction
  E value;
};
template <typename E>
Err(E) -> Err<E>;

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <typename U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit by design
  template <typename G>
  Result(Err<G> error) : state_(std::in_place_index<1>, std::move(error.value)) {}  // NOLINT

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(state_); }
  const T& value() const& { assert(has_value()); return std::get<0>(state_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(state_)); }
  E& error() & { assert(!has_value()); return std::get<1>(state_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(state_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(state_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& { return has_value() ? value() : T(std::forward<U>(fallback)); }

 private:
  std::variant<T, E> state_;
};

// Success without a value.
struct Ok {
  friend bool operator==(Ok, Ok) = default;
};

template <typename E>
using Status = Result<Ok, E>;

}  // namespace support
