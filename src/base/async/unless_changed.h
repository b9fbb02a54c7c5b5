// Work that must stop as soon as a watch channel changes, without racing a second branch against it:
// the change is carried into the work as a cancellation of whatever the work awaits at that moment.
//
// unless_changed(receiver, work) runs `work` as a child of the calling coroutine, on its executor.
// - When a version newer than the one `receiver` last saw is published (also one published before the
//   call), `work` is cancelled (terminal) at its current wait and the answer is Changed. The version is
//   not marked seen; `receiver.has_changed()` tells it afterwards.
// - Cancelling the calling coroutine cancels `work` too, and the call then throws operation_aborted like
//   any cancelled wait. An exception of `work` is rethrown.
// - `work` that has already finished when the change arrives keeps its result.
// Limits: the caller must run on a one-thread executor (a lane of the runtime), where the cancellation
// is emitted; the receiver must outlive the call.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <tuple>
#include <expected>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/async/watch.h"

namespace kivra::async {

// The watched channel moved while the work ran; the work was cancelled.
struct Changed {
  friend constexpr bool operator==(Changed, Changed) noexcept { return true; }
};

namespace detail {

// The child's own cancellation. Owner: the unless_changed call, shared with the posted emission that a
// publication schedules (which finds it gone, or done, when it runs late).
struct ChildStop {
  boost::asio::cancellation_signal signal;
  bool changed = false;  // set on the lane, right before the emission
  bool done = false;     // the child has ended; a late emission does nothing
};

// Emits `stop` on `executor` when the listener fires.
inline std::function<void()> emit_on(boost::asio::any_io_executor executor, std::weak_ptr<ChildStop> stop) {
  return [executor = std::move(executor), stop = std::move(stop)] {
    boost::asio::post(executor, [stop] {
      auto alive = stop.lock();
      if (!alive || alive->done) return;
      alive->changed = true;
      alive->signal.emit(boost::asio::cancellation_type::terminal);
    });
  };
}

// Forwards the caller's cancellation into the child's signal while it lives; clears the caller's slot
// when the step ends, however it ends.
class ForwardCancellation {
 public:
  ForwardCancellation(boost::asio::cancellation_slot slot, const std::shared_ptr<ChildStop>& stop) : slot_(slot) {
    if (slot_.is_connected()) {
      slot_.assign([raw = stop.get()](boost::asio::cancellation_type type) { raw->signal.emit(type); });
    }
  }
  ~ForwardCancellation() {
    if (slot_.is_connected()) slot_.clear();
  }
  ForwardCancellation(const ForwardCancellation&) = delete;
  ForwardCancellation& operator=(const ForwardCancellation&) = delete;

 private:
  boost::asio::cancellation_slot slot_;
};

}  // namespace detail

template <typename T, typename Receiver>
[[nodiscard]] boost::asio::awaitable<std::expected<ValueOf<T>, Changed>> unless_changed(
    const Receiver& receiver, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto stop = std::make_shared<detail::ChildStop>();
  const auto listener = receiver.on_next_change(detail::emit_on(executor, stop));

  // The caller's own cancellation reaches the child through the same signal.
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  const detail::ForwardCancellation forward(caller.slot(), stop);
  auto token = asio::bind_cancellation_slot(stop->signal.slot(), asio::as_tuple(asio::use_awaitable));
  std::exception_ptr error;
  std::optional<ValueOf<T>> value;
  if constexpr (std::is_void_v<T>) {
    std::tie(error) = co_await asio::co_spawn(executor, std::move(work), std::move(token));
    value.emplace();
  } else {
    auto [thrown, result] = co_await asio::co_spawn(executor, std::move(work), std::move(token));
    error = thrown;
    if (!error) value.emplace(std::move(result));
  }
  stop->done = true;
  if (stop->changed) co_return std::unexpected(Changed{});
  if (error) std::rethrow_exception(error);
  co_return std::move(*value);
}

}  // namespace kivra::async
