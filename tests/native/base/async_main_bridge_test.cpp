/*
 * Tests run_on_main and run_on_main_async, which run a function on a main thread from a coroutine
 * on the Runtime and hand back its result as a Received value. FakeMainThread stands in for the
 * platform's main loop: one thread drains a mutex-guarded queue in post order, and after end() it
 * drops work instead of running it. The tests check that the function runs on that thread and the
 * coroutine resumes off it, that only the first done call counts, and that an ended loop, a
 * throwing function or a done that is never called all give Closed instead of hanging.
 */
#include "base/async/main_bridge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/async/runtime.h"

namespace kivra::async {
namespace {

namespace asio = boost::asio;

// A main thread for tests: one thread running posted functions in order. After end(), posted and
// still-queued functions are dropped without running, as a real main loop does once it has ended.
class FakeMainThread final {
 public:
  // thread_ is declared last, so the mutex, condition and queue exist before loop starts.
  FakeMainThread() : thread_([this] { loop(); }) {}
  ~FakeMainThread() {
    // Ending first wakes loop so it returns. Without this, join would wait forever.
    end();
    thread_.join();
  }

  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (ended_) return;  // `fn` is dropped here
    queue_.push_back(std::move(fn));
    wake_.notify_one();
  }
  [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  void end() {
    // Declared before the lock, so the dropped functions are destroyed after the mutex is
    // released.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    ended_ = true;
    dropped.swap(queue_);
    wake_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return ended_ || !queue_.empty(); });
      if (ended_) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // Runs fn unlocked so fn can post to this same thread without deadlocking.
      lock.unlock();
      fn();
      // Destroys fn's captures outside the lock.
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by `mutex_`
  bool ended_ = false;                       // guarded by `mutex_`
  std::thread thread_;
};

TEST(AsyncMainBridge, RunsOnTheMainThreadAndResumesOnTheRuntime) {
  Runtime runtime(2, 1);
  FakeMainThread main;
  std::optional<Received<bool>> ran_on_main;
  bool resumed_off_main = false;
  const TaskHandle task = runtime.spawn([](FakeMainThread& main, std::optional<Received<bool>>& ran_on_main,
                                           bool& resumed_off_main) -> asio::awaitable<void> {
    ran_on_main = co_await run_on_main(main, [&main] { return main.on_main_thread(); });
    resumed_off_main = !main.on_main_thread();
  }(main, ran_on_main, resumed_off_main));
  // completed means the coroutine ran to its end, not that it was cut off.
  ASSERT_EQ(runtime.block_on(task.wait()), TaskHandle::Outcome::completed);
  EXPECT_EQ(ran_on_main, Received<bool>(true));
  EXPECT_TRUE(resumed_off_main);
}

TEST(AsyncMainBridge, AsynchronousWorkResumesWhenDoneIsCalledLater) {
  Runtime runtime(2, 1);
  FakeMainThread main;
  const auto got = runtime.block_on(run_on_main_async<int>(main, [&main](MainDone<int> done) {
    // Finish in a later turn of the main loop, as a window query answered by a callback would.
    main.post([done] {
      // Only the first call counts, so the result is 7.
      done(7);
      done(8);  // ignored
    });
  }));
  EXPECT_EQ(got, Received<int>(7));
}

TEST(AsyncMainBridge, CompletesWithClosedInsteadOfHanging) {
  enum class Fault { main_loop_ended, function_throws, done_dropped_uncalled };
  struct Case {
    std::string_view name;
    Fault fault;
  };
  const Case cases[] = {
      {"the main loop has ended and drops the function", Fault::main_loop_ended},
      {"the function throws", Fault::function_throws},
      {"every copy of done is dropped without a call", Fault::done_dropped_uncalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime(1, 1);
    FakeMainThread main;
    // Ending before the call makes post drop the function, so done never arrives.
    if (c.fault == Fault::main_loop_ended) main.end();
    std::optional<Received<int>> got;
    if (c.fault == Fault::done_dropped_uncalled) {
      // done is destroyed when the lambda returns, without ever being called.
      got = runtime.block_on(run_on_main_async<int>(main, [](MainDone<int> done) { (void)done; }));
    } else {
      got = runtime.block_on(run_on_main(main, [&c]() -> int {
        if (c.fault == Fault::function_throws) throw std::runtime_error("window gone");
        return 1;
      }));
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Received<int>(std::unexpected(Closed{})));
  }
}

}  // namespace
}  // namespace kivra::async
