// The small result types of the async kit. A wait on a channel answers `Received<T>`: the value, or
// `Closed` when the other side went away without sending. A wait bounded by a deadline answers
// `Timed<T>`: the result, or `TimedOut`. `ValueOf<T>` stands for "T, or std::monostate when T is void",
// where a value slot is needed for a void result.
#pragma once

#include <expected>
#include <type_traits>
#include <variant>

namespace kivra::async {

// The sending side went away (dropped, or its owner ended) without sending a value.
struct Closed {
  friend constexpr bool operator==(Closed, Closed) noexcept { return true; }
};

// The deadline passed before the awaited work finished; the work was cancelled.
struct TimedOut {
  friend constexpr bool operator==(TimedOut, TimedOut) noexcept { return true; }
};

template <typename T>
using Received = std::expected<T, Closed>;

template <typename T>
using Timed = std::expected<T, TimedOut>;

template <typename T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace kivra::async
