// Racing awaitables, deadlines and sleeps for coroutines of the runtime.
//
// race(a, b, ...): starts every branch at once on the caller's executor; the first branch to finish wins
// and every other branch is cancelled and waited for (so nothing a loser holds outlives the race). The
// result is a std::variant whose index is the winner's position (void branches give std::monostate).
// When the winner threw, race rethrows its exception. Cancelling the racing coroutine cancels every
// branch.
//
// Limits:
// - The caller must run on a one-thread executor (every task of Runtime::spawn does) or a strand: the
//   branches share the caller's executor, and Asio's cancellation slots are not thread-safe.
// - There is no polling order: when two branches can finish in the same turn, whichever completes first
//   wins. Where one condition must take precedence (for example "the session changed" over "the reply
//   arrived"), check it again synchronously after the race (a watch receiver's has_changed()).
// - A losing branch that finishes at the very moment it is cancelled has its result dropped; the kit's
//   own waits never lose what they received that way (see each primitive).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/results.h"

namespace kivra::async {

// Suspends for `duration`. Throws operation_aborted when cancelled.
[[nodiscard]] boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);
// Suspends until `deadline` (at once if it has passed). Throws operation_aborted when cancelled.
[[nodiscard]] boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

namespace detail {

// Runs the branches concurrently on the caller's executor and returns the index of the first to
// finish, after every other branch was cancelled and has ended. Rethrows the winner's exception.
boost::asio::awaitable<std::size_t> race_index(std::vector<boost::asio::awaitable<void>> branches);

// Runs `work` and stores its result in `out` (which must outlive the run).
template <typename T>
boost::asio::awaitable<void> run_into(boost::asio::awaitable<T> work, std::optional<ValueOf<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    out.emplace();
  } else {
    out.emplace(co_await std::move(work));
  }
}

template <typename Variant, typename Slots, std::size_t... I>
Variant take_winner(std::size_t winner, Slots& slots, std::index_sequence<I...>) {
  std::optional<Variant> result;
  ((winner == I ? (void)result.emplace(std::in_place_index<I>, std::move(*std::get<I>(slots))) : (void)0),
   ...);
  return std::move(*result);
}

}  // namespace detail

template <typename... T>
[[nodiscard]] boost::asio::awaitable<std::variant<ValueOf<T>...>> race(boost::asio::awaitable<T>... branches) {
  static_assert(sizeof...(T) >= 2, "a race needs at least two branches");
  std::tuple<std::optional<ValueOf<T>>...> slots;
  std::vector<boost::asio::awaitable<void>> wrapped;
  wrapped.reserve(sizeof...(T));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (wrapped.push_back(detail::run_into<T>(std::move(branches), std::get<I>(slots))), ...);
  }(std::index_sequence_for<T...>{});
  const std::size_t winner = co_await detail::race_index(std::move(wrapped));
  co_return detail::take_winner<std::variant<ValueOf<T>...>>(winner, slots, std::index_sequence_for<T...>{});
}

// The result of `work`, or TimedOut when `limit` passed first (`work` is then cancelled and has ended).
template <typename T>
[[nodiscard]] boost::asio::awaitable<Timed<T>> with_deadline(boost::asio::awaitable<T> work,
                                                             std::chrono::steady_clock::duration limit) {
  auto result = co_await race(std::move(work), sleep_for(limit));
  if (result.index() == 1) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return Timed<void>{};
  } else {
    co_return Timed<T>{std::move(std::get<0>(result))};
  }
}

}  // namespace kivra::async
