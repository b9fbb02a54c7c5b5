#include "gateway/name_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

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
  bool released = false;   // guarded by `mutex`
  bool stuck_returned = false;  // guarded by `mutex`

  BlockingLookup lookup() {
    return [this](const std::string& host, std::uint16_t port) -> Result<Endpoints> {
      if (host == "stuck.test") {
        std::unique_lock lock(mutex);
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
