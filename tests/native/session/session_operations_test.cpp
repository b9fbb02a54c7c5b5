/*
 * Tests the session operations (sign-in, sign-out, bearer requests and token refresh) against a
 * scripted gateway, through helpers of SessionFixture. Each test scripts gateway routes, drives
 * requests with run, which waits for the reply, or start, which returns a future. It then checks
 * the reply and the session snapshot (record, generation, revision), the restore marker and the
 * vault. Timing is staged with Gate objects that hold a reply's head until released, and with
 * wait_for_requests, which confirms a request reached the gateway. HeldProtector holds a vault
 * sealing so that a caller can be aborted mid-write, and AbandonedSessionChange adds a refresh
 * route that refuses any reused refresh token.
 */
#include "session/session_operations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json_write.h"
#include "session/token_refresh.h"
#include "session/restore.h"
#include "support/peers/session_fixture.h"

namespace kivra::session {
namespace {

using namespace std::chrono_literals;
using namespace kivra::test;

// Answers with `reply`, holding its head until `gate` opens.
ScriptedReply held(ScriptedReply reply, std::shared_ptr<Gate> gate) {
  // The reply is taken by value, so only the returned copy carries the gate and the caller's
  // scripted reply is left unchanged.
  reply.hold_before_head = std::move(gate);
  return reply;
}

// Adds to SessionFixture a way to park a profile request at the gateway, so a test can change the
// session while that request is out.
class SessionModes : public SessionFixture {
 protected:
  // Pairs the pending reply with the gate that holds it; the caller opens the gate once it is done
  // with the reply, as the tests do.
  struct HeldCall {
    std::future<Result<GatewayReply>> reply;
    std::shared_ptr<Gate> gate;  // the profile reply's head is held until it opens
  };
  // Starts a profile request whose reply the gateway holds, and waits until the request has reached it.
  // Nothing when it never did.
  std::optional<HeldCall> start_held_profile_request() {
    // A new gate for each call, so that opening one round's gate cannot release the reply of a
    // later round.
    auto gate = std::make_shared<Gate>();
    gateway_.route("GET", "/v1/profile", held(ScriptedReply::json(200, R"({"id":"u"})"), gate));
    // The count is read before the request starts, so waiting for sent + 1 means this profile
    // request arrived and not an earlier one.
    const auto sent = gateway_.request_count();
    auto reply = start(kProfileRequest);
    // Returning nothing lets the caller's ASSERT fail at once instead of blocking on a future
    // whose request never reached the gateway.
    if (!gateway_.wait_for_requests(sent + 1)) return std::nullopt;
    return HeldCall{std::move(reply), std::move(gate)};
  }
};

// A missing header gives an empty string, so a comparison with "Bearer ..." fails instead of
// throwing.
std::string bearer_of(const RecordedRequest& request) { return request.header("Authorization").value_or(""); }


template <typename T>
bool ready(std::future<T>& future) {
  // A zero wait only polls: true only when the result is already set, and it never blocks.
  return future.wait_for(0s) == std::future_status::ready;
}

// Reads the access grant and renews the tokens, as another caller of the session does while a request is
// out. Nothing when either step failed.
std::optional<AccessGrant> renew_as_another_caller(async::Runtime& runtime, SessionState& state) {
  // The outer check covers the call itself and the inner check covers the value it yields; either
  // one missing gives nothing.
  auto grant = runtime.block_on(current_access_token(state));
  if (!grant || !grant->has_value()) return std::nullopt;
  // The grant read just before is passed in, so the refresh is judged against the session that
  // grant came from.
  auto renewed = runtime.block_on(refresh_session(state, **grant));
  if (!renewed || !renewed->has_value()) return std::nullopt;
  return std::move(**renewed);
}

// ---- sign-in -------------------------------------------------------------------------------------

TEST_F(SessionModes, SignInInstallsTheSessionAndAnswersOnlyItsSummary) {
  // One row per sign-in kind: the request, the exact body expected and whether the session should
  // be remembered.
  struct Case {
    std::string_view name;
    std::string request;
    std::string_view body;
    bool persistent;
  };
  const Case cases[] = {
      {"this run only", login_request("acc_a", false), R"({"account_id":"acc_a","persistence":"session_only"})", false},
      {"remembered", login_request("acc_b", true), R"({"account_id":"acc_b","persistence":"persistent"})", true},
      {"registration confirmed",
       R"({"operation":"registration_confirm","body":{"email":"acc_c","registration_flow":"f","code":"1"},"remember":true})",
       R"({"account_id":"acc_c","persistence":"persistent"})", true},
  };
  // Counts sign-ins in this fixture; each one should move the generation by one, so the third row
  // expects generation 3.
  std::uint64_t generation = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = run(c.request);
    ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
    EXPECT_EQ(reply->status, 200);
    // The body holds only the account and persistence, never the tokens the login returned.
    EXPECT_EQ(serialize_compact(reply->body), c.body);
    const auto now = snapshot();
    ASSERT_TRUE(now.record.has_value());
    EXPECT_EQ(now.record->persistent, c.persistent);
    // The published generation must match the snapshot's, so observers see the same change.
    EXPECT_EQ(now.generation, ++generation);
    EXPECT_EQ(state_->published_generation(), generation);
    // The marker permits a restore only after a remembered sign-in.
    EXPECT_EQ(marker_allows(), c.persistent);
    if (c.persistent) {
      // A remembered sign-in writes the installed refresh token into the vault.
      EXPECT_EQ(vault_refresh_token(), now.record->refresh_token);
    }
  }
}

// Starts from a remembered session so that a failed sign-in has a marker and a vault to leave
// untouched.
TEST_F(SessionModes, AFailedSignInLeavesTheOldSessionVaultAndMarker) {
  sign_in("acc_old", true);
  const auto before = snapshot();
  const auto vault_before = vault_refresh_token();
  ASSERT_TRUE(vault_before.has_value());

  struct Case {
    std::string_view name;
    ScriptedReply reply;
    // When status is set the gateway's reply is passed through; otherwise the call fails with
    // code, and every such row sets one.
    std::optional<unsigned> status;  // a reply, or else the code
    Code code = Code::internal_error;
  };
  // Two pairs from different sessions: an access token from one with a refresh token from the
  // other forms a pair that does not belong together.
  const auto other = issue({"acc_new", "s-1"});
  const auto mismatched = issue({"acc_new", "s-2"});
  // The refused row's body carries an access_token, which must not reach the caller.
  const Case cases[] = {
      {"refused", ScriptedReply::json(401, R"({"error":"credentials_invalid","access_token":"a"})"), 401},
      {"pair of two sessions",
       ScriptedReply::json(200, R"({"access_token":")" + other.access + R"(","refresh_token":")" + mismatched.refresh +
                                    R"("})"),
       std::nullopt, Code::session_unavailable},
      {"no pair", ScriptedReply::json(200, R"({"user":{}})"), std::nullopt, Code::session_unavailable},
      {"redirect", ScriptedReply::json(302, "{}"), std::nullopt, Code::gateway_redirect_denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.route("POST", "/v1/auth/login", c.reply);
    const auto reply = run(login_request("acc_new", true));
    if (c.status) {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, *c.status);
      // Only the error key survives; the access_token in the gateway's 401 body is removed.
      EXPECT_EQ(serialize_compact(reply->body), R"({"error":"credentials_invalid"})");
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), c.code);
    }
    const auto after = snapshot();
    ASSERT_TRUE(after.record.has_value());
    EXPECT_EQ(after.record->account_id, "acc_old");
    // Generation and revision both unchanged shows that nothing was installed, not even briefly.
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_EQ(after.revision, before.revision);
    EXPECT_TRUE(marker_allows());
    EXPECT_EQ(vault_refresh_token(), vault_before);
  }
  // No logout is sent, since the old session was never replaced.
  EXPECT_TRUE(requests_to("/v1/auth/logout").empty());
}

// With the protector unavailable, a remembered sign-in falls back to this run only: no marker, no
// vault, yet the session still serves the profile request.
TEST_F(SessionModes, ARememberedSignInThatCannotBeStoredIsKeptForThisRunOnly) {
  protector_->set_unavailable(true);
  const auto reply = run(login_request("acc_a", true));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(serialize_compact(reply->body), R"({"account_id":"acc_a","persistence":"session_only"})");
  EXPECT_FALSE(marker_allows());
  EXPECT_FALSE(vault_exists());
  const auto profile = run(kProfileRequest);
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->status, 200);
}

TEST_F(SessionModes, ASignInNotRememberedRemovesOnlyAVaultThatWasRestorable) {
  // Remembered, then not remembered: the old vault must not come back.
  sign_in("acc_a", true);
  ASSERT_TRUE(vault_exists());
  sign_in("acc_b", false);
  EXPECT_FALSE(vault_exists());
  // The realm's protection key goes along with the vault.
  EXPECT_FALSE(protector_->has_key(state_->realm()));
  EXPECT_FALSE(marker_allows());

  // A vault left behind with an empty marker is not restorable and is left alone.
  sign_in("acc_c", true);
  // Empties the marker while leaving the vault in place.
  ASSERT_TRUE(forbid_restore(state_->storage()).has_value());
  sign_in("acc_d", false);
  // The vault stays because an emptied marker already made it unrestorable.
  EXPECT_TRUE(vault_exists());
  EXPECT_FALSE(marker_allows());
}

// The new session is installed and answered whatever becomes of the old one's revocation:
// confirmed, refused or never answered.
TEST_F(SessionModes, ReplacingASessionRevokesItAfterInstallingTheNewOne) {
  sign_in("acc_a", true);
  const auto old = snapshot().record;
  struct Case {
    std::string_view name;
    ScriptedReply logout;
  };
  // One gate shared by the unanswered row; it is opened after the loop.
  auto gate = std::make_shared<Gate>();
  const Case cases[] = {
      {"confirmed", ScriptedReply::json(200, "{}")},
      {"refused", ScriptedReply::json(401, R"({"error":"x"})")},
      {"never answered within the deadline", held(ScriptedReply::json(200, "{}"), gate)},
  };
  // Holds the refresh token of the session about to be replaced; each round's logout must carry
  // it.
  std::string previous_refresh = old->refresh_token;
  int account = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.route("POST", "/v1/auth/logout", c.logout);
    const std::string name = "acc_n" + std::to_string(++account);
    const auto reply = run(login_request(name, true));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(serialize_compact(reply->body), R"({"account_id":")" + name + R"(","persistence":"persistent"})");
    const auto logouts = requests_to("/v1/auth/logout");
    // One logout per replacement so far, so the count equals the round number, e.g. 3 after the
    // third row.
    ASSERT_EQ(logouts.size(), static_cast<std::size_t>(account));
    EXPECT_EQ(logouts.back().body, R"({"refresh_token":")" + previous_refresh + R"("})");
    // The session just installed is the one the next round replaces.
    previous_refresh = snapshot().record->refresh_token;
  }
  // Opens the gate so the held logout reply is finally sent.
  gate->release();
}

TEST_F(SessionModes, ARevocationThatNeverAnswersIsAbandonedAtTheTwoSecondDeadline) {
  // The state is opened with the revocation deadline, so a logout held past it is given up.
  open_state(kRevocationDeadline);
  auto gate = std::make_shared<Gate>();
  sign_in("acc_a", false);
  // Every logout from here on is held, including the one the sign-out sends.
  gateway_.route("POST", "/v1/auth/logout", held(ScriptedReply::json(200, "{}"), gate));
  // acc_a's revocation never answers, yet the replacing sign-in still returns 200 once the
  // deadline passes.
  const auto replaced = run(login_request("acc_b", false));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->status, 200);
  const auto signed_out = run(kLogoutRequest);
  ASSERT_TRUE(signed_out.has_value());
  // The sign-out's own revocation is also held, so it answers 202 instead of 204; two logouts were
  // sent in all.
  EXPECT_EQ(signed_out->status, 202);
  EXPECT_EQ(requests_to("/v1/auth/logout").size(), 2u);
  gate->release();
}

TEST_F(SessionModes, ASignInAnswersSessionChangedWhenReplacedWhileRevokingItsPredecessor) {
  // A long deadline, so the held revocation is not abandoned while the test replaces the session.
  open_state(std::chrono::seconds(30));
  sign_in("acc_a", false);
  auto gate = std::make_shared<Gate>();
  gateway_.route("POST", "/v1/auth/logout", held(ScriptedReply::json(200, "{}"), gate));
  const auto sent = gateway_.request_count();
  auto first = start(login_request("acc_b", false));
  // Both requests have arrived, so the first sign-in is now waiting on acc_a's revocation.
  ASSERT_TRUE(gateway_.wait_for_requests(sent + 2));  // the login and the revocation of acc_a
  // acc_c's sign-in revokes acc_b through this route, which answers at once, so that sign-in
  // completes.
  gateway_.route("POST", "/v1/auth/logout", ScriptedReply::json(200, "{}"));
  sign_in("acc_c", false);
  gate->release();
  // When the held revocation answers, the session is no longer the one this sign-in installed, so
  // it reports session_changed and acc_c stays.
  const auto reply = first.get();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), Code::session_changed);
  const auto now = snapshot();
  ASSERT_TRUE(now.record.has_value());
  EXPECT_EQ(now.record->account_id, "acc_c");
}

// ---- sign-out ------------------------------------------------------------------------------------

TEST_F(SessionModes, SignOutClearsTheSessionAndTheVaultAndAnswersByTheRevocation) {
  // Only a confirmed revocation (200 or 204) gives 204; a refusal, failure or timeout gives 202
  // with revocation_confirmed false. Every row clears the session locally.
  auto gate = std::make_shared<Gate>();
  struct Case {
    std::string_view name;
    ScriptedReply logout;
    unsigned status;
    std::string_view body;
  };
  const Case cases[] = {
      {"confirmed", ScriptedReply::json(200, "{}"), 204, "null"},
      {"confirmed without a body", ScriptedReply::bytes(204, "", ""), 204, "null"},
      {"refused", ScriptedReply::json(401, R"({"error":"x"})"), 202,
       R"({"revocation_confirmed":false,"status":"local_signed_out"})"},
      {"failed", ScriptedReply::json(503, "{}"), 202, R"({"revocation_confirmed":false,"status":"local_signed_out"})"},
      {"no answer in time", held(ScriptedReply::json(200, "{}"), gate), 202,
       R"({"revocation_confirmed":false,"status":"local_signed_out"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round signs in again, because the previous round signed out.
    sign_in("acc_a", true);
    const auto before = snapshot();
    gateway_.route("POST", "/v1/auth/logout", c.logout);
    const auto reply = run(kLogoutRequest);
    ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(serialize_compact(reply->body), c.body);
    const auto after = snapshot();
    EXPECT_FALSE(after.record.has_value());
    // A sign-out moves the generation by exactly one.
    EXPECT_EQ(after.generation, before.generation + 1);
    EXPECT_FALSE(marker_allows());
    EXPECT_FALSE(vault_exists());
    EXPECT_FALSE(protector_->has_key(state_->realm()));
    // The logout carries the refresh token of the session just signed out.
    EXPECT_EQ(requests_to("/v1/auth/logout").back().body,
              R"({"refresh_token":")" + before.record->refresh_token + R"("})");
  }
  gate->release();
}

TEST_F(SessionModes, SignOutWhileSignedOutSendsNothingButStillMovesTheGeneration) {
  // Subscribed before the loop, so each round's change can be seen.
  auto receiver = state_->subscribe_session_changes();
  // Two rounds show that each redundant sign-out moves the generation again: 1, then 2.
  for (std::uint64_t round = 1; round <= 2; ++round) {
    const auto reply = run(kLogoutRequest);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 204);
    EXPECT_TRUE(reply->body.is_null());
    EXPECT_EQ(snapshot().generation, round);
    EXPECT_TRUE(receiver.has_changed());
  }
  // Nothing was revoked, so no connection was ever opened.
  EXPECT_EQ(gateway_.connections_accepted(), 0u);
}

TEST_F(SessionModes, SignOutReportsAMarkerThatCannotBeEmptiedButStillSignsOut) {
  sign_in("acc_a", true);
  // Makes the first storage call fail.
  calls_.fail_call(0);  // the marker's open
  const auto reply = run(kLogoutRequest);
  // Clears the injected failure so later calls succeed.
  calls_.fail_call(std::nullopt);
  // The storage failure is reported, yet the session, the vault and the revocation request were
  // all handled.
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), Code::secure_storage_unavailable);
  EXPECT_FALSE(snapshot().record.has_value());
  EXPECT_FALSE(vault_exists());
  EXPECT_EQ(requests_to("/v1/auth/logout").size(), 1u);
}

// ---- bearer --------------------------------------------------------------------------------------

TEST_F(SessionModes, BearerRequestsCarryTheAccessTokenOrAreRefusedWhenSignedOut) {
  // A bearer request made while signed out is refused before any connection is made.
  const auto refused = run(kProfileRequest);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Code::session_expired);
  EXPECT_EQ(gateway_.connections_accepted(), 0u);

  sign_in("acc_a", false);
  const auto record = snapshot().record;
  const auto reply = run(kProfileRequest);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(serialize_compact(reply->body), R"({"id":"u","links":[{}]})");
  EXPECT_EQ(bearer_of(requests_to("/v1/profile").back()), "Bearer " + record->access_token);
  // The token was fresh, so no refresh was needed.
  EXPECT_TRUE(requests_to("/v1/auth/refresh").empty());
}

TEST_F(SessionModes, ConcurrentBearerCallsOnAnExpiringTokenShareOneRefresh) {
  access_ttl_ = 5;  // expires within the 5-second horizon: renewed before use
  sign_in("acc_a", true);
  // Tokens issued from here on, including the refreshed one, are long-lived, so they are not
  // renewed again.
  access_ttl_ = 600;
  auto gate = std::make_shared<Gate>();
  // The refresh answer is held so the first caller's refresh stays in flight while the others
  // start.
  gateway_.route("POST", "/v1/auth/refresh",
                 [this, gate](const RecordedRequest& request) { return held(answer_refresh(request), gate); });

  constexpr int kCallers = 8;
  std::vector<std::future<Result<GatewayReply>>> calls;
  calls.push_back(start(kProfileRequest));
  // Two requests, the login and the first caller's refresh, so the refresh is in flight before the
  // other callers start.
  ASSERT_TRUE(gateway_.wait_for_requests(2));  // login, refresh
  for (int i = 1; i < kCallers; ++i) calls.push_back(start(kProfileRequest));
  std::this_thread::sleep_for(100ms);  // lets the others queue on the session lock (either order passes)
  gate->release();
  for (auto& call : calls) {
    const auto reply = call.get();
    ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
    EXPECT_EQ(reply->status, 200);
  }
  // A single refresh served all eight callers.
  EXPECT_EQ(requests_to("/v1/auth/refresh").size(), 1u);
  const auto renewed = snapshot();
  // A refresh moves the revision (1 to 2) but not the generation, which stays at the sign-in's 1.
  EXPECT_EQ(renewed.generation, 1u);
  EXPECT_EQ(renewed.revision, 2u);
  const auto profiles = requests_to("/v1/profile");
  ASSERT_EQ(profiles.size(), static_cast<std::size_t>(kCallers));
  // Every profile request, including the one from the caller that triggered the refresh, used the
  // renewed token.
  for (const auto& request : profiles) EXPECT_EQ(bearer_of(request), "Bearer " + renewed.record->access_token);
  EXPECT_TRUE(marker_allows());
  EXPECT_EQ(vault_refresh_token(), renewed.record->refresh_token);
}

TEST_F(SessionModes, A401IsRetriedOnceWithTheTokenRenewedMeanwhileByAnotherCaller) {
  sign_in("acc_a", false);
  const auto first = snapshot().record;
  auto gate = std::make_shared<Gate>();
  // Only the original access token gets a 401, and that reply is held; any other bearer gets 200.
  gateway_.route("GET", "/v1/profile", [first, gate](const RecordedRequest& request) {
    if (request.header("Authorization") == "Bearer " + first->access_token) {
      return held(ScriptedReply::json(401, R"({"error":"token_expired"})"), gate);
    }
    return ScriptedReply::json(200, R"({"id":"u"})");
  });
  auto call = start(kProfileRequest);
  // The login and the first profile request have both arrived.
  ASSERT_TRUE(gateway_.wait_for_requests(2));
  // Another caller renews the tokens while the request is out.
  const auto renewed = renew_as_another_caller(runtime_, *state_);
  ASSERT_TRUE(renewed.has_value());
  gate->release();

  const auto reply = call.get();
  ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
  EXPECT_EQ(reply->status, 200);
  // The only refresh is the other caller's; the retry reuses its token instead of refreshing
  // again.
  EXPECT_EQ(requests_to("/v1/auth/refresh").size(), 1u);
  const auto profiles = requests_to("/v1/profile");
  ASSERT_EQ(profiles.size(), 2u);
  // The resend carried the token the other caller installed.
  EXPECT_EQ(bearer_of(profiles.back()), "Bearer " + renewed->access_token);
}

TEST_F(SessionModes, A401StandingAfterItsRefreshSignsOutUnlessAnotherCallerRenewedMeanwhile) {
  // Both outcomes of the final check: nobody renewed, so the session is signed out; or another
  // caller renewed meanwhile, so the session is kept.
  for (const bool renewed_meanwhile : {false, true}) {
    SCOPED_TRACE(renewed_meanwhile ? "renewed by another caller before the final check" : "nobody renewed");
    sign_in("acc_a", true);
    const auto before = snapshot();
    auto gate = std::make_shared<Gate>();
    auto answered = std::make_shared<std::atomic<int>>(0);
    gateway_.route("GET", "/v1/profile", [answered, gate](const RecordedRequest&) {
      auto reply = ScriptedReply::json(401, R"({"error":"token_revoked","access_token":"a"})");
      // Every answer is 401, and only the second, the resend after the refresh, is held, so the
      // other caller can renew first.
      return ++*answered == 2 ? held(std::move(reply), gate) : reply;
    });
    const auto sent = gateway_.request_count();
    auto call = start(kProfileRequest);
    // Three requests: the first 401, the refresh, and the resend, whose reply is held.
    ASSERT_TRUE(gateway_.wait_for_requests(sent + 3));  // 401, refresh, the resend (held)
    if (renewed_meanwhile) {
      ASSERT_TRUE(renew_as_another_caller(runtime_, *state_).has_value());
    }
    gate->release();
    const auto reply = call.get();
    ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
    EXPECT_EQ(reply->status, 401);
    // The caller receives the 401 with the access_token key removed.
    EXPECT_EQ(serialize_compact(reply->body), R"({"error":"token_revoked"})");
    const auto after = snapshot();
    EXPECT_EQ(after.record.has_value(), renewed_meanwhile);
    // A sign-out moves the generation by one; a kept session leaves it where it was.
    EXPECT_EQ(after.generation, before.generation + (renewed_meanwhile ? 0 : 1));
    EXPECT_EQ(marker_allows(), renewed_meanwhile);
  }
}

TEST_F(SessionModes, SigningOutDuringABearerExchangeAnswersSessionChangedWithoutWaitingForTheReply) {
  // Both a sign-out and a new sign-in count as a session change for the request that is out.
  for (const std::string_view change : {"sign-out", "sign-in"}) {
    SCOPED_TRACE(change);
    sign_in("acc_a", false);
    auto call = start_held_profile_request();
    ASSERT_TRUE(call.has_value());
    if (change == "sign-out") {
      ASSERT_TRUE(run(kLogoutRequest).has_value());
    } else {
      sign_in("acc_b", false);
    }
    const auto reply = call->reply.get();  // the held reply is never released before this returns
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), Code::session_changed);
    // Opened only after the answer, which proves the answer did not wait for the reply.
    call->gate->release();
  }
}

// The final check of a bearer request takes the session lock at once when it is free, and otherwise waits
// for it like any other caller: a reply that arrives while another holder keeps the lock is answered only
// after that holder is done, by what the holder left behind.
TEST_F(SessionModes, ABearerReplyArrivingWhileTheLockIsHeldIsJudgedAfterTheHolderIsDone) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "the holder signs the session out" : "the holder changes nothing");
    sign_in("acc_a", false);
    auto call = start_held_profile_request();
    ASSERT_TRUE(call.has_value());

    // Held from this thread (the lock may be taken and released on any thread) while the reply arrives.
    auto holder = state_->try_lock();
    ASSERT_TRUE(holder.has_value());
    const auto& client = *state_->configuration().client;
    // The client's idle connections before release; the count rises once the reply has been read
    // and its connection returned.
    const std::size_t kept = client.idle_connections();
    call->gate->release();
    // The reply has been read once its connection is kept again; the request is then at its final check.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls with a 20 second bound, so a reply that never arrives fails the assertion below
    // instead of hanging.
    while (client.idle_connections() == kept && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(client.idle_connections(), kept);
    // The reply has been read but cannot be answered while the test holds the lock.
    EXPECT_FALSE(ready(call->reply));  // it cannot be answered while the lock is held
    // Signs out under the held lock, so the request's final check finds a different session.
    if (replaced) state_->replace_session(*holder, std::nullopt);
    // Releasing the lock lets the final check run against whatever the holder left.
    holder.reset();

    const auto reply = call->reply.get();
    if (replaced) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), Code::session_changed);
    } else {
      ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
      EXPECT_EQ(reply->status, 200);
    }
  }
}

// Each failed refresh that reached the service signs the session out: the generation moves by one
// and the marker is emptied. The error code differs by the kind of failure.
TEST_F(SessionModes, RefreshFailuresThatReachedTheServiceSignOut) {
  struct Case {
    std::string_view name;
    ScriptedReply refresh;
    Code code;
    bool kept;
  };
  const auto stranger = issue({"acc_other", "s-other"});
  const Case cases[] = {
      {"refresh token refused", ScriptedReply::json(401, R"({"error":"x"})"), Code::session_expired, false},
      {"refresh token forbidden", ScriptedReply::json(403, R"({"error":"x"})"), Code::session_expired, false},
      {"throttled", ScriptedReply::json(429, R"({"error":"x"})"), Code::session_unavailable, false},
      {"service failing", ScriptedReply::json(500, R"({"error":"x"})"), Code::session_unavailable, false},
      {"unusable pair", ScriptedReply::json(200, R"(["a.b.c","d.e.f"])"), Code::session_unavailable, false},
      {"another session's pair", ScriptedReply::json(200, stranger.json()), Code::session_changed, false},
      {"broken reply", ScriptedReply::bytes(200, "application/json", "{"), Code::invalid_gateway_response, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A one-second token is inside the renewal horizon, so the next bearer call refreshes first.
    access_ttl_ = 1;
    sign_in("acc_a", true);
    const auto before = snapshot();
    gateway_.route("POST", "/v1/auth/refresh", c.refresh);
    const auto reply = run(kProfileRequest);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.code);
    const auto after = snapshot();
    EXPECT_FALSE(after.record.has_value());
    EXPECT_EQ(after.generation, before.generation + 1);
    EXPECT_FALSE(marker_allows());
    EXPECT_TRUE(vault_exists());  // left behind, never restored with an empty marker
    // Puts back the answering refresh route so that one row's failing route does not carry into
    // the next row.
    gateway_.route("POST", "/v1/auth/refresh",
                   [this](const RecordedRequest& request) { return answer_refresh(request); });
  }
}

TEST_F(SessionModes, TokenKeysNeverSurviveInAnyReply) {
  // Token keys appear at the top and nested inside arrays. Access_Token differs in case, and
  // binary_upload_url is also removed, as the final check shows.
  const std::string nested =
      R"({"access_token":"a","refresh_token":"r","data":[{"binary_upload_url":"u","inner":[[{"access_token":"x"}]]}],)"
      R"("Access_Token":"kept"})";
  struct Case {
    std::string_view name;
    std::string request;
    std::string method;
    std::string path;
    ScriptedReply reply;
  };
  const Case cases[] = {
      {"bearer success", std::string(kProfileRequest), "GET", "/v1/profile", ScriptedReply::json(200, nested)},
      {"bearer failure", std::string(kProfileRequest), "GET", "/v1/profile", ScriptedReply::json(409, nested)},
      {"sign-in success", login_request("acc_b", true), "", "", ScriptedReply{}},
      {"sign-in failure", login_request("acc_b", true), "POST", "/v1/auth/login", ScriptedReply::json(400, nested)},
      {"sign-out", std::string(kLogoutRequest), "", "", ScriptedReply{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in("acc_a", false);
    if (!c.path.empty()) gateway_.route(c.method, c.path, c.reply);
    const auto reply = run(c.request);
    ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
    EXPECT_FALSE(holds_token_key(reply->body)) << serialize_compact(reply->body);
    route_token_service();
  }
  gateway_.route("GET", "/v1/profile", ScriptedReply::json(200, nested));
  sign_in("acc_a", false);
  const auto reply = run(kProfileRequest);
  ASSERT_TRUE(reply.has_value());
  // Matching is case-sensitive: every access_token, refresh_token and binary_upload_url is dropped
  // at any depth, leaving empty objects, while Access_Token stays.
  EXPECT_EQ(serialize_compact(reply->body), R"({"Access_Token":"kept","data":[{"inner":[[{}]]}]})");
}

// ---- session changes that the caller abandons -----------------------------------------------------

// A data protector whose next sealing, once armed, waits until the test lets it go: the vault write of a
// session change is then under way on the blocking pool while its caller waits for it.
class HeldProtector final : public platform::DataProtector {
 public:
  // Forwards every call to the wrapped fake; only protect can be held.
  explicit HeldProtector(std::shared_ptr<kivra::test::FakeDataProtector> inner) : inner_(std::move(inner)) {}

  // Clearing held_ makes wait_until_held wait for a new sealing rather than an earlier one.
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    held_ = false;
  }
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    // Gives up after 20 seconds and returns false, so the test fails instead of hanging when no
    // sealing starts.
    return changed_.wait_for(lock, 20s, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Disarms and wakes the sealing waiting inside protect.
    armed_ = false;
    changed_.notify_all();
  }

  platform::ProtectionResult<std::vector<std::byte>> protect(std::string_view realm, std::span<const std::byte> data,
                                                             std::string_view ad) override {
    {
      std::unique_lock lock(mutex_);
      // Reports that it is held, then waits until release disarms it; the mutex is dropped before
      // the inner protect runs.
      if (armed_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !armed_; });
      }
    }
    return inner_->protect(realm, data, ad);
  }
  platform::ProtectionResult<std::vector<std::byte>> unprotect(std::string_view realm, std::span<const std::byte> blob,
                                                               std::string_view ad) override {
    return inner_->unprotect(realm, blob, ad);
  }
  platform::ProtectionResult<void> remove_key(std::string_view realm) override { return inner_->remove_key(realm); }

 private:
  std::shared_ptr<kivra::test::FakeDataProtector> inner_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
};

// The revocation deadline is short and vault sealing goes through HeldProtector. Refresh tokens
// rotate: each one is accepted once.
class AbandonedSessionChange : public SessionFixture {
 protected:
  AbandonedSessionChange() {
    open_state(300ms, held_);
    // A rotating token service: a refresh token is accepted once.
    gateway_.route("POST", "/v1/auth/refresh", [this](const RecordedRequest& request) {
      {
        std::lock_guard lock(used_mutex_);
        // insert fails on a body already seen, so a reused refresh token gets a 401.
        if (!used_.insert(request.body).second) return ScriptedReply::json(401, R"({"error":"refresh_reused"})");
      }
      return answer_refresh(request);
    });
  }

  enum class Change { refresh, sign_in, restore };

  // What each change starts from: a remembered session, signed in now or in the previous run.
  void prepare(Change change) {
    switch (change) {
      case Change::refresh:
        // Inside the renewal horizon, so the bearer request in begin refreshes first.
        access_ttl_ = 5;  // renewed before use
        sign_in("acc_a", true);
        access_ttl_ = 600;
        break;
      case Change::sign_in:
        sign_in("acc_old", true);
        break;
      case Change::restore:
        sign_in("acc_a", true);
        // Reopening the state stands for the next start of the program; the restore in begin then
        // reads the vault written by this sign-in.
        open_state(300ms, held_);  // the next start of the program
        break;
    }
  }

  // Starts the change as its own task.
  async::TaskHandle begin(Change change) {
    // The handle lets the test abort the change; the futures from start are discarded.
    async::TaskHandle task;
    switch (change) {
      case Change::refresh:
        (void)start(kProfileRequest, &task);
        break;
      case Change::sign_in:
        (void)start(login_request("acc_a", true), &task);
        break;
      case Change::restore:
        // A restore is spawned directly as its own task.
        task = runtime_.spawn(restore_task(state_));
        break;
    }
    return task;
  }

  static asio::awaitable<void> restore_task(std::shared_ptr<SessionState> state) {
    (void)co_await restore_session(*state);
  }

  // Base-class members exist before this member is initialised, so protector_ is ready to be
  // wrapped; the constructor body then uses held_.
  std::shared_ptr<HeldProtector> held_ = std::make_shared<HeldProtector>(protector_);
  std::mutex used_mutex_;
  // Shared with the refresh route, which may run on gateway threads.
  std::set<std::string> used_;  // refresh request bodies seen; guarded by used_mutex_
};

// Once the service has issued new tokens, the old refresh token is spent. A caller aborted while the new
// one is being written to the vault (the realtime task being replaced, a command given up) must not
// leave the slot with the spent token and the vault with the new one: the write, the revision and the
// install run to their end, and the next refresh is accepted by a service that rotates its tokens.
TEST_F(AbandonedSessionChange, WhatTheServiceIssuedIsInstalledWhenTheCallerIsAbortedDuringTheVaultWrite) {
  struct Case {
    std::string_view name;
    Change change;
    std::uint64_t generation_moves;
  };
  // A refresh keeps the generation, while a sign-in or restore installs a session and moves it by
  // one; all three move the revision by one.
  const Case cases[] = {
      {"refresh before a bearer request", Change::refresh, 0},
      {"sign-in over a remembered session", Change::sign_in, 1},
      {"restore at start-up", Change::restore, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c.change);
    const auto before = snapshot();
    // Armed before the change starts, so its vault sealing blocks.
    held_->arm();
    const async::TaskHandle task = begin(c.change);
    // The change is now inside its vault write.
    ASSERT_TRUE(held_->wait_until_held());
    task.abort();
    EXPECT_EQ(runtime_.block_on(task.wait()), async::TaskHandle::Outcome::aborted);
    // The aborted task's vault write still runs and still holds the lock.
    EXPECT_FALSE(state_->try_lock().has_value()) << "the vault write still holds the session lock";
    // Lets the write finish and the install complete without the aborted caller.
    held_->release();

    const auto after = snapshot();  // waits for the lock
    ASSERT_TRUE(after.record.has_value());
    EXPECT_EQ(after.record->account_id, "acc_a");
    // The installed record carries the newest refresh token the service issued, not the spent one.
    EXPECT_EQ(after.record->refresh_token, last_refresh_issued());
    EXPECT_TRUE(after.record->persistent);
    EXPECT_EQ(vault_refresh_token(), after.record->refresh_token);
    EXPECT_TRUE(marker_allows());
    EXPECT_EQ(after.generation, before.generation + c.generation_moves);
    EXPECT_EQ(after.revision, before.revision + 1);

    // The session goes on: its refresh token is the one the service expects next.
    const auto renewed = runtime_.block_on(
        refresh_session(*state_, AccessGrant{after.record->access_token, after.generation, after.revision}));
    ASSERT_TRUE(renewed.has_value());
    ASSERT_TRUE(renewed->has_value()) << code_text(renewed->error());
    EXPECT_EQ(vault_refresh_token(), last_refresh_issued());
  }
}

}  // namespace
}  // namespace kivra::session
