#include "session/session_state.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kivra::session {
namespace {

namespace asio = boost::asio;

struct Taken {
  std::string name;
  bool at_once = false;  // got the lock before a handler it had posted just before asking could run
};

// Set once the executor has run the handlers queued before it. A named function object: with GCC 12 a
// lambda capturing the coroutine's local here was run after the frame had freed what it captured.
struct Mark {
  std::shared_ptr<bool> ran;
  void operator()() const { *ran = true; }
};

// Posts a mark, asks for the session lock, notes when it got it, and releases it at once.
asio::awaitable<void> take_and_release(SessionState& state, std::string name, std::vector<Taken>& taken) {
  Mark yielded{std::make_shared<bool>(false)};
  asio::post(co_await asio::this_coro::executor, yielded);
  auto locked = co_await state.lock();
  taken.push_back({std::move(name), !*yielded.ran});
}

// Callers on two one-thread contexts, run by this thread step by step, so every order is decided here:
// the queued callers ask on `early_` (behind a holder, when there is one), the holder lets go, and the
// late callers ask on `late_` before any queued caller has been resumed.
TEST(SessionLock, FreeLocksAreTakenAtOnceAndReleasedOnesGoToTheOldestWaiter) {
  struct Case {
    std::string_view name;
    bool held;  // held from the test while the queued callers ask, released before the late ones ask
    std::vector<std::string> queued;
    std::vector<std::string> late;
    std::vector<std::string> order;    // who got the lock, in turn
    std::vector<std::string> at_once;  // who got it without waiting
  };
  const Case cases[] = {
      {"free: taken without a suspension", false, {"a"}, {}, {"a"}, {"a"}},
      {"free each time: taken at once one after another", false, {"a", "b"}, {}, {"a", "b"}, {"a", "b"}},
      {"released while several queue: to the first, then in turn", true, {"a", "b", "c"}, {}, {"a", "b", "c"}, {}},
      {"released while others queue: a newcomer stays behind them", true, {"a", "b"}, {"c", "d"}, {"a", "b", "c", "d"},
       {}},
      {"released with nobody queued: the next caller takes it at once", true, {}, {"a"}, {"a"}, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState state(nullptr, "origin-test", SessionStorage{});
    asio::io_context early;
    asio::io_context late;
    std::vector<Taken> taken;
    auto poll = [](asio::io_context& context) {
      context.restart();
      context.poll();
    };

    std::optional<SessionState::Locked> holder;
    if (c.held) {
      holder = state.try_lock();
      ASSERT_TRUE(holder.has_value());
    }
    for (const auto& name : c.queued) asio::co_spawn(early, take_and_release(state, name, taken), asio::detached);
    poll(early);
    if (c.held) {
      EXPECT_TRUE(taken.empty()) << "a caller got a lock that was held";
    }
    holder.reset();
    for (const auto& name : c.late) asio::co_spawn(late, take_and_release(state, name, taken), asio::detached);
    poll(late);
    // Each turn resumes at least the caller the lock was handed to, so this ends well within the bound.
    const std::size_t callers = c.queued.size() + c.late.size();
    for (std::size_t turn = 0; turn <= 4 * callers && taken.size() < callers; ++turn) {
      poll(early);
      poll(late);
    }

    std::vector<std::string> order;
    std::vector<std::string> at_once;
    for (const Taken& t : taken) {
      order.push_back(t.name);
      if (t.at_once) at_once.push_back(t.name);
    }
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(at_once, c.at_once);
    EXPECT_TRUE(state.try_lock().has_value()) << "the lock was left held";
  }
}

}  // namespace
}  // namespace kivra::session
