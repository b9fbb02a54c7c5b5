// Internal to the async kit, included by its .cpp files only: suspending a coroutine on a primitive's
// wait queue, with cancellation through the coroutine's cancellation slot.
//
// Threading: a primitive may complete a wait from any thread; the resumption is always posted to the
// waiting coroutine's own executor. The cancellation handler looks the wait up by ticket under the
// primitive's lock, so it is harmless when it fires late (after the wait completed). Like every Asio
// cancellation slot, the slot must be emitted on the waiting coroutine's executor (its lane); the
// runtime's tasks and TaskHandle::abort() do so.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "base/async/detail/wait_queue.h"

namespace kivra::async::detail {

// A queued wait holding the suspended coroutine's completion handler and, until completion, outstanding
// work on its executor.
template <typename Payload, typename Handler>
class HandlerWaiter final : public Waiter<Payload> {
 public:
  explicit HandlerWaiter(Handler handler)
      : handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  void complete(boost::system::error_code ec, Payload payload) override {
    auto handler = std::move(handler_);
    auto work = std::move(work_);
    delete this;
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor, [handler = std::move(handler), work = std::move(work), ec,
                                 payload = std::move(payload)]() mutable {
      std::move(handler)(ec, std::move(payload));
    });
  }

 private:
  ~HandlerWaiter() override = default;

  Handler handler_;
  decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                               boost::asio::execution::outstanding_work.tracked)) work_;
};

// Installed in the waiting coroutine's cancellation slot. Holds only a weak reference, so a waiting
// coroutine never keeps its primitive alive.
template <typename Payload>
class CancelWait {
 public:
  CancelWait(std::weak_ptr<WaitOwner<Payload>> owner, std::uint64_t ticket)
      : owner_(std::move(owner)), ticket_(ticket) {}

  void operator()(boost::asio::cancellation_type_t) {
    if (auto owner = owner_.lock()) owner->cancel_wait(ticket_);
  }

 private:
  std::weak_ptr<WaitOwner<Payload>> owner_;
  std::uint64_t ticket_;
};

// Suspends the calling coroutine on `weak`'s queue. Under the owner's lock `decide(owner)` either
// returns the payload at once (the wait completes without queuing, still resumed through the executor)
// or nothing (the wait is queued until the owner completes it). Throws operation_aborted when the wait
// is cancelled while queued or the owner is gone.
template <typename Payload, typename Owner, typename Decide>
boost::asio::awaitable<Payload> suspend_on(std::weak_ptr<Owner> weak, Decide decide) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                     void(boost::system::error_code, Payload)>(
      [weak = std::move(weak), decide = std::move(decide)](auto handler) mutable {
        using HandlerType = decltype(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto* waiter = new HandlerWaiter<Payload, HandlerType>(std::move(handler));
        std::shared_ptr<Owner> owner = weak.lock();
        if (!owner) {
          waiter->complete(boost::asio::error::operation_aborted, Payload{});
          return;
        }
        std::unique_lock lock(owner->mutex);
        if (std::optional<Payload> now = decide(*owner)) {
          lock.unlock();
          waiter->complete({}, std::move(*now));
          return;
        }
        waiter->ticket = ++owner->last_ticket;
        if (slot.is_connected()) {
          slot.template emplace<CancelWait<Payload>>(
              std::weak_ptr<WaitOwner<Payload>>(owner), waiter->ticket);
        }
        owner->waiters.push_back(waiter);
      },
      boost::asio::use_awaitable);
}

// Throws operation_aborted when the coroutine's task has been cancelled. Called right after a wait
// completed, so that a wait cancelled at the very moment it was served gives back what it received
// (the caller's RAII payload is released during unwinding) instead of running on with it.
inline void throw_if_cancelled(const boost::asio::cancellation_state& state) {
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace kivra::async::detail
