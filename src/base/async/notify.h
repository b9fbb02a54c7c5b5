// A wake-one notification for coroutines of the runtime. notify_one() wakes the oldest waiter; given
// while nobody waits it is remembered (once: several notifications without a waiter count as one) and
// the next wait completes at once. notify_one() is safe from any thread, including threads outside the
// runtime (an audio callback). A waiter cancelled at the very moment it was woken passes the
// notification on instead of swallowing it, and its co_await throws operation_aborted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace kivra::async {

class Notify {
  struct State;

 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // Completes at the next notification, or at once if one is stored (consuming it).
  [[nodiscard]] boost::asio::awaitable<void> notified() const;

 private:
  static boost::asio::awaitable<void> wait_state(std::weak_ptr<State> weak);

  std::shared_ptr<State> state_;
};

}  // namespace kivra::async
