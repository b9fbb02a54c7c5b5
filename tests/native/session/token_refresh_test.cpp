#include "session/token_refresh.h"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "support/peers/session_fixture.h"

namespace kivra::session {
namespace {

using namespace std::chrono_literals;
using namespace kivra::test;

class Access : public SessionFixture {
 protected:
  // Refreshes are answered as the service does, each held before its head until the returned gate opens.
  std::shared_ptr<Gate> hold_refresh_replies() {
    auto gate = std::make_shared<Gate>();
    gateway_.route("POST", "/v1/auth/refresh", [this, gate](const RecordedRequest& request) {
      auto reply = answer_refresh(request);
      reply.hold_before_head = gate;
      return reply;
    });
    return gate;
  }
};

Result<AccessGrant> await_grant(async::Runtime& runtime, asio::awaitable<Result<AccessGrant>> work) {
  auto result = runtime.block_on(std::move(work));
  if (!result) return fail(Code::internal_error);
  return std::move(*result);
}

TEST_F(Access, TheTokenIsRenewedFirstOnlyWhenItExpiresWithinFiveSeconds) {
  struct Case {
    std::string_view name;
    std::uint64_t clock_advance;  // seconds the clock moves on after the 600-second token was issued
    bool renewed;
  };
  const Case cases[] = {
      {"six seconds left", 594, false},
      {"five seconds left", 595, true},
      {"expired a while ago", 700, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->store(kStart);
    const auto record = install(issue({"acc_a", "s-a"}, 600));
    const auto refreshes = requests_to("/v1/auth/refresh").size();
    clock_->store(kStart + c.clock_advance);
    const auto grant = await_grant(runtime_, current_access_token(*state_));
    ASSERT_TRUE(grant.has_value()) << code_text(grant.error());
    EXPECT_EQ(requests_to("/v1/auth/refresh").size(), refreshes + (c.renewed ? 1 : 0));
    EXPECT_EQ(grant->access_token == record.access_token, !c.renewed);
    const auto now = snapshot();
    EXPECT_EQ(grant->access_token, now.record->access_token);
    EXPECT_EQ(grant->generation, now.generation);
    EXPECT_EQ(grant->revision, now.revision);
  }
}

TEST_F(Access, ARefreshFirstLooksAtWhatHappenedSinceTheGrantWasRead) {
  const auto none = await_grant(runtime_, refresh_session(*state_, AccessGrant{"t", 0, 0}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), Code::session_expired);

  const auto first = install(issue({"acc_a", "s-a"}));
  const auto seen = await_grant(runtime_, current_access_token(*state_));
  ASSERT_TRUE(seen.has_value());

  // Renewed by someone else: the current token, without a second exchange.
  auto renewed = await_grant(runtime_, refresh_session(*state_, *seen));
  ASSERT_TRUE(renewed.has_value());
  auto again = await_grant(runtime_, refresh_session(*state_, *seen));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->access_token, renewed->access_token);
  EXPECT_EQ(again->revision, renewed->revision);
  EXPECT_NE(renewed->access_token, first.access_token);
  EXPECT_EQ(requests_to("/v1/auth/refresh").size(), 1u);

  // Another session since: nothing is exchanged.
  install(issue({"acc_b", "s-b"}));
  const auto changed = await_grant(runtime_, refresh_session(*state_, *renewed));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), Code::session_changed);
  EXPECT_EQ(requests_to("/v1/auth/refresh").size(), 1u);
}

TEST_F(Access, ARefreshKeepsTheMarkerAndTheVaultInStepWithTheSession) {
  struct Case {
    std::string_view name;
    bool remembered;
    std::optional<ScriptedReply> refresh;  // the token service's own answer when absent
    bool kept;
    bool marker;
    bool vault_renewed;
  };
  const Case cases[] = {
      {"remembered, renewed", true, std::nullopt, true, true, true},
      {"this run only, renewed", false, std::nullopt, true, false, false},
      {"remembered, refused", true, ScriptedReply::json(401, R"({"error":"x"})"), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.route("POST", "/v1/auth/refresh",
                   [this](const RecordedRequest& request) { return answer_refresh(request); });
    sign_in("acc_a", true);
    if (!c.remembered) {
      // Signed in for this run only over a remembered session's leftover vault: the vault stays as it is.
      ASSERT_TRUE(runtime_.block_on([](SessionState& state) -> asio::awaitable<bool> {
        auto locked = co_await state.lock();
        auto record = *state.slot(locked);
        record.persistent = false;
        state.renew_session(locked, std::move(record));
        co_return true;
      }(*state_)));
      ASSERT_TRUE(forbid_restore(state_->storage()).has_value());
    }
    const auto before = snapshot();
    const auto vault_before = vault_refresh_token();
    if (c.refresh) gateway_.route("POST", "/v1/auth/refresh", *c.refresh);
    const auto grant = await_grant(
        runtime_, refresh_session(*state_, AccessGrant{before.record->access_token, before.generation, before.revision}));
    EXPECT_EQ(grant.has_value(), c.kept);
    const auto after = snapshot();
    EXPECT_EQ(after.record.has_value(), c.kept);
    EXPECT_EQ(after.generation, before.generation + (c.kept ? 0 : 1));
    EXPECT_EQ(marker_allows(), c.marker);
    if (c.kept) {
      EXPECT_EQ(after.record->persistent, c.remembered);
      EXPECT_EQ(after.revision, before.revision + 1);
    }
    EXPECT_EQ(vault_refresh_token(), c.vault_renewed ? after.record->refresh_token : *vault_before);
  }
}

TEST_F(Access, ARefreshThatCannotEmptyTheMarkerKeepsTheSessionUnchanged) {
  sign_in("acc_a", true);
  const auto before = snapshot();
  calls_.fail_call(0);  // the marker's open
  const auto grant = await_grant(
      runtime_, refresh_session(*state_, AccessGrant{before.record->access_token, before.generation, before.revision}));
  calls_.fail_call(std::nullopt);
  ASSERT_FALSE(grant.has_value());
  EXPECT_EQ(grant.error(), Code::secure_storage_unavailable);
  const auto after = snapshot();
  EXPECT_EQ(after.record->access_token, before.record->access_token);
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_TRUE(requests_to("/v1/auth/refresh").empty());
}

// A refresh runs under the lock of the caller that needed it first; when that caller is aborted during
// the exchange, the exchange is dropped with it. The lock is not kept (neither by it nor by a waiter
// aborted in the queue), the session is unchanged, and the marker stays empty until the next refresh,
// which makes its own exchange.
TEST_F(Access, AnAbandonedRefreshKeepsNoLockAndLeavesTheNextCallerToRefresh) {
  access_ttl_ = 5;
  sign_in("acc_a", true);
  access_ttl_ = 600;
  const auto before = snapshot();
  auto gate = hold_refresh_replies();
  async::TaskHandle first;
  async::TaskHandle queued;
  auto first_call = start(kProfileRequest, &first);
  ASSERT_TRUE(gateway_.wait_for_requests(2));  // login, refresh
  auto queued_call = start(kProfileRequest, &queued);
  queued.abort();
  first.abort();
  EXPECT_EQ(runtime_.block_on(queued.wait()), async::TaskHandle::Outcome::aborted);
  EXPECT_EQ(runtime_.block_on(first.wait()), async::TaskHandle::Outcome::aborted);

  const auto after = snapshot();
  ASSERT_TRUE(after.record.has_value());
  EXPECT_EQ(after.record->access_token, before.record->access_token);
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_FALSE(marker_allows());

  gateway_.route("POST", "/v1/auth/refresh", [this](const RecordedRequest& request) { return answer_refresh(request); });
  const auto reply = run(kProfileRequest);
  ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
  EXPECT_EQ(requests_to("/v1/auth/refresh").size(), 2u);
  EXPECT_TRUE(marker_allows());
  gate->release();
}

// A refresh that an abort reaches only as a request: nothing it is waiting for is cut short, so its
// exchange reads on to the end. This is how an abort lands when the reply's last bytes have been read
// but the refresh has not yet gone on. `lane` receives the task's executor.
asio::awaitable<void> refresh_aborted_after_its_reply(std::shared_ptr<SessionState> state, AccessGrant seen,
                                                      std::shared_ptr<std::promise<asio::any_io_executor>> lane) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation(),
                                                     [](asio::cancellation_type) { return asio::cancellation_type::none; });
  lane->set_value(co_await asio::this_coro::executor);
  (void)co_await refresh_session(*state, std::move(seen));
}

// Once the service has answered with new tokens, the stored refresh token is spent. A caller aborted
// with that answer already in hand must still install the new pair and write it to the vault, or the
// next refresh presents a spent token and the user is signed out.
TEST_F(Access, NewTokensAlreadyReceivedAreKeptWhenTheCallerIsAborted) {
  sign_in("acc_a", true);
  const auto before = snapshot();
  auto gate = hold_refresh_replies();
  auto lane = std::make_shared<std::promise<asio::any_io_executor>>();
  auto lane_known = lane->get_future();
  const async::TaskHandle task = runtime_.spawn(refresh_aborted_after_its_reply(
      state_, AccessGrant{before.record->access_token, before.generation, before.revision}, lane));
  ASSERT_TRUE(gateway_.wait_for_requests(2));  // login, refresh
  task.abort();
  // The abort is delivered on the task's lane; once a handler posted after it has run, the task has it.
  std::promise<void> delivered;
  asio::post(lane_known.get(), [&delivered] { delivered.set_value(); });
  delivered.get_future().wait();
  gate->release();
  EXPECT_EQ(runtime_.block_on(task.wait()), async::TaskHandle::Outcome::aborted);

  const auto after = snapshot();  // waits for the install, which holds the lock
  ASSERT_TRUE(after.record.has_value());
  EXPECT_EQ(after.record->refresh_token, last_refresh_issued());
  EXPECT_NE(after.record->refresh_token, before.record->refresh_token);
  EXPECT_TRUE(after.record->persistent);
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_EQ(after.revision, before.revision + 1);
  EXPECT_EQ(vault_refresh_token(), after.record->refresh_token);
  EXPECT_TRUE(marker_allows());
}

using AccessUnreachable = StalledHandshakes<SessionFixture>;

TEST_F(AccessUnreachable, AnUnreachableServiceKeepsTheSessionAndTheNextUseRefreshesAgain) {
  const auto pair = issue({"acc_a", "s-a"}, 3);  // renewed before use
  const auto stored = stored_session_from(install(pair, true), state_->realm());
  ASSERT_TRUE(write_vault(state_->storage(), *protector_, write_stored_session(stored)).has_value());
  ASSERT_TRUE(allow_restore(state_->storage()).has_value());

  const auto failed = run(kProfileRequest);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Code::gateway_unreachable);
  EXPECT_TRUE(snapshot().record.has_value());
  EXPECT_EQ(snapshot().generation, 1u);
  EXPECT_TRUE(marker_allows());  // still restorable with the same vault
  EXPECT_EQ(vault_refresh_token(), pair.refresh);

  // The marker cannot be set again after the failed exchange: the session is ended.
  calls_.fail_call(4);  // the fifth storage call: the marker's open in allow_restore
  const auto unset = run(kProfileRequest);
  EXPECT_EQ(calls_.failed_call(), "open_at restore-allowed");
  calls_.fail_call(std::nullopt);
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error(), Code::secure_storage_unavailable);
  EXPECT_FALSE(snapshot().record.has_value());
  EXPECT_FALSE(marker_allows());

  // Back again: the next use refreshes.
  handshakes_->release();
  install(pair, true);
  const auto reply = run(kProfileRequest);
  ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(requests_to("/v1/auth/refresh").size(), 1u);
}

}  // namespace
}  // namespace kivra::session
