// The bridge from coroutines of the runtime to the main (GTK) thread.
//
// `main` is anything with `post(std::function<void()>)` that runs the function on the main thread (the
// platform's MainThread seam, or a test's own loop).
//
// run_on_main(main, fn): posts `fn` to the main thread, suspends the coroutine (its runtime thread is
// free meanwhile) and resumes it on its own executor with fn's result.
// run_on_main_async<R>(main, fn): the same for work that finishes later: `fn(done)` runs on the main
// thread and the coroutine resumes once `done(value)` is called (once; further calls are ignored),
// from any thread.
//
// Promises:
// - The main thread never waits for the runtime.
// - When the main loop has ended and `fn` is dropped without running, when `fn` throws, or when every
//   copy of `done` is dropped uncalled, the wait completes with Closed instead of hanging.
// - The wait is cancellable (an aborted task stops waiting at once). `fn` still runs later on the main
//   thread, so it must own everything it uses: capture by value, never references to the coroutine's
//   locals.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async/oneshot.h"
#include "base/async/results.h"

namespace kivra::async {

// A main-thread poster: queues a function to run on the main thread, in posting order, from any thread.
template <typename Main>
concept MainPoster = requires(Main& main, std::function<void()> fn) { main.post(std::move(fn)); };

// The completion callback handed to the function of run_on_main_async. Copyable, so it can be stored in
// callbacks of the main loop; the first call delivers the value, later calls do nothing.
template <typename R>
class MainDone {
 public:
  explicit MainDone(OneshotSender<R> sender) : slot_(std::make_shared<Slot>(std::move(sender))) {}

  template <typename U = R>
    requires(!std::is_void_v<U>)
  void operator()(std::type_identity_t<U> value) const {
    if (auto sender = slot_->take()) std::move(*sender).send(std::move(value));
  }
  void operator()() const
    requires std::is_void_v<R>
  {
    if (auto sender = slot_->take()) std::move(*sender).send();
  }

 private:
  struct Slot {
    explicit Slot(OneshotSender<R> s) : sender(std::move(s)) {}
    std::optional<OneshotSender<R>> take() {
      std::lock_guard lock(mutex);
      return std::exchange(sender, std::nullopt);
    }
    std::mutex mutex;
    std::optional<OneshotSender<R>> sender;  // guarded by `mutex`
  };
  std::shared_ptr<Slot> slot_;  // shared by every copy of this callback
};

template <MainPoster Main, typename F>
[[nodiscard]] boost::asio::awaitable<Received<std::invoke_result_t<F&>>> run_on_main(Main& main, F fn) {
  using R = std::invoke_result_t<F&>;
  auto [sender, receiver] = oneshot<R>();
  // std::function needs a copyable target: the one-shot job is shared by the copies.
  struct Job {
    F fn;
    OneshotSender<R> sender;
  };
  auto job = std::make_shared<Job>(Job{std::move(fn), std::move(sender)});
  main.post([job] {
    OneshotSender<R> sender = std::move(job->sender);  // dropped (Closed) if fn throws
    try {
      if constexpr (std::is_void_v<R>) {
        job->fn();
        std::move(sender).send();
      } else {
        std::move(sender).send(job->fn());
      }
    } catch (...) {
    }
  });
  job.reset();
  co_return co_await receiver.receive();
}

template <typename R, MainPoster Main, typename F>
[[nodiscard]] boost::asio::awaitable<Received<R>> run_on_main_async(Main& main, F fn) {
  auto [sender, receiver] = oneshot<R>();
  struct Job {
    F fn;
    std::optional<MainDone<R>> done;
  };
  auto job = std::make_shared<Job>(Job{std::move(fn), MainDone<R>(std::move(sender))});
  main.post([job] {
    std::optional<MainDone<R>> done = std::exchange(job->done, std::nullopt);
    if (!done) return;
    try {
      job->fn(std::move(*done));
    } catch (...) {
    }
  });
  job.reset();
  co_return co_await receiver.receive();
}

}  // namespace kivra::async
