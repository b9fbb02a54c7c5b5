/*
 * Timer-based sleeps and the type-erased core of race(): race_index spawns each branch deferred on
 * the caller's executor and joins them in a parallel group that cancels the rest once one ends. It
 * then reports the winner's index or rethrows its exception.
 */
#include "base/async/race.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace kivra::async {

boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {

boost::asio::awaitable<std::size_t> race_index(std::vector<boost::asio::awaitable<void>> branches) {
  auto executor = co_await boost::asio::this_coro::executor;
  using Branch = decltype(boost::asio::co_spawn(executor, std::declval<boost::asio::awaitable<void>>(),
                                                boost::asio::deferred));
  std::vector<Branch> started;
  started.reserve(branches.size());
  for (auto& branch : branches) {
    // Deferred only packages each spawn; none runs until the parallel group launches them
    // together.
    started.push_back(boost::asio::co_spawn(executor, std::move(branch), boost::asio::deferred));
  }
  // wait_for_one: the first branch to finish, with a value or an exception, cancels the others; the
  // group completes once all have ended.
  auto [order, errors] = co_await boost::asio::experimental::make_parallel_group(std::move(started))
                             .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
  // `order` lists branch indices in completion order; with branches {reply, sleep} where the sleep
  // ends first, order is {1, 0} and the winner is 1.
  const std::size_t winner = order.front();
  // Only the winner's exception matters; a loser's error, such as operation_aborted from its
  // cancellation, is dropped.
  if (errors[winner]) std::rethrow_exception(errors[winner]);
  co_return winner;
}

}  // namespace detail

}  // namespace kivra::async
