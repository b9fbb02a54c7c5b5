#include "gateway/name_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/runtime.h"

namespace kivra::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A system resolver stand-in: "stuck.test" blocks its thread until released (a silent name server),
// every other name answers at once.
struct BlockingLookups {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;        // guarded by `mutex`
  bool stuck_entered = false;   // guarded by `mutex`
  bool stuck_returned = false;  // guarded by `mutex`

  BlockingLookup lookup() {
    return [this](const std::string& host, std::uint16_t port) -> Result<Endpoints> {
      if (host == "stuck.test") {
        std::unique_lock lock(mutex);
        stuck_entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        stuck_returned = true;
        changed.notify_all();
      }
      return Endpoints{{asio::ip::address_v4::loopback(), port}};
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool wait_until_stuck_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [this] { return stuck_entered; });
  }
  bool wait_until_stuck_returned() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [this] { return stuck_returned; });
  }
};

TEST(NameResolver, AStuckLookupHoldsUpNoOtherAndIsAbandonedAtOnce) {
  BlockingLookups lookups;
  async::Runtime runtime(2, 1);
  const auto resolver = make_threaded_resolver(lookups.lookup());

  auto stuck_result = std::make_shared<std::optional<Result<Endpoints>>>();
  auto stuck = runtime.spawn([](std::shared_ptr<const NameResolver> r, auto out) -> asio::awaitable<void> {
    *out = co_await r->resolve("stuck.test", 443);
  }(resolver, stuck_result));

  // Lookups after the stuck one are answered while it still waits.
  for (int i = 0; i < 3; ++i) {
    auto answer = runtime.block_on(resolver->resolve("quick.test", 8443));
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(answer->value().front().port(), 8443);
  }
  EXPECT_FALSE(stuck.finished());

  // Abandoning the stuck one ends its wait now, not when the system answers.
  stuck.abort();
  EXPECT_EQ(runtime.block_on(stuck.wait()), async::TaskHandle::Outcome::aborted);
  EXPECT_FALSE(stuck_result->has_value());

  // The late answer goes nowhere.
  lookups.release();
  ASSERT_TRUE(lookups.wait_until_stuck_returned());
  EXPECT_FALSE(stuck_result->has_value());
}

// Set when the lookup function is destroyed, which happens only once every lookup thread has finished
// with it (after the resolver itself is gone).
struct LookupFunctionGone {
  std::mutex mutex;
  std::condition_variable changed;
  bool gone = false;  // guarded by `mutex`

  bool wait() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [this] { return gone; });
  }
};

// A waiting coroutine that nobody cancels (a task whose runtime stopped before it unwound) is still
// suspended when its io_context is destroyed; the lookup answering afterwards must not resume it there.
TEST(NameResolver, AnAnswerAfterTheWaitersContextIsGoneTouchesNothingOfIt) {
  BlockingLookups lookups;
  auto lookup_gone = std::make_shared<LookupFunctionGone>();
  std::shared_ptr<void> on_lookup_gone(nullptr, [lookup_gone](void*) {
    std::lock_guard lock(lookup_gone->mutex);
    lookup_gone->gone = true;
    lookup_gone->changed.notify_all();
  });
  auto resolver = make_threaded_resolver(
      [inner = lookups.lookup(), on_lookup_gone = std::move(on_lookup_gone)](const std::string& host,
                                                                             std::uint16_t port) {
        return inner(host, port);
      });

  auto answered = std::make_shared<bool>(false);
  {
    asio::io_context context;
    asio::co_spawn(
        context,
        [](std::shared_ptr<const NameResolver> r, std::shared_ptr<bool> out) -> asio::awaitable<void> {
          (void)co_await r->resolve("stuck.test", 443);
          *out = true;
        }(resolver, answered),
        asio::detached);
    context.poll();  // starts the coroutine, which waits for the lookup from now on
    EXPECT_TRUE(lookups.wait_until_stuck_entered());
  }
  resolver.reset();

  lookups.release();
  ASSERT_TRUE(lookups.wait_until_stuck_returned());
  ASSERT_TRUE(lookup_gone->wait());
  EXPECT_FALSE(*answered);
}

TEST(NameResolver, TheSystemResolverAnswersWithThePortGiven) {
  async::Runtime runtime(1, 1);
  const auto resolver = system_name_resolver();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto found = runtime.block_on(resolver->resolve(host, 8443));
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(found->has_value());
    EXPECT_TRUE(found->value().front().address().is_loopback());
    EXPECT_EQ(found->value().front().port(), 8443);
  }
}

}  // namespace
}  // namespace kivra::gateway
