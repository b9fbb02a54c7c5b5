/*
 * Tests restore_session, which at start-up brings back a remembered sign-in from the protected
 * vault in the profile folder. The Restore fixture runs a restore on the runtime and turns the
 * outcome into the compact desktop-status JSON or an error code, and status_text builds the JSON
 * expected for a given account. remember writes the vault and the marker as an earlier run would.
 * The tests cover gating by the marker, vaults that cannot be read, stored sessions the service or
 * local checks refuse, a successful restore that rotates the refresh token, failure to store the
 * new token, an unreachable service, and storage failures injected at every storage call of an
 * operation.
 */
#include "session/restore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_write.h"
#include "session/token_refresh.h"
#include "support/peers/session_fixture.h"

namespace kivra::session {
namespace {

using namespace std::chrono_literals;
using namespace kivra::test;
namespace fs = std::filesystem;

class Restore : public SessionFixture {
 protected:
  using SessionFixture::SessionFixture;

  Result<std::string> restore() {
    auto status = runtime_.block_on(restore_session(*state_));
    // An empty outer result means the runtime gave no value and is reported as internal_error; the
    // inner error is restore's own code.
    if (!status) return fail(Code::internal_error);
    if (!*status) return fail(status->error());
    return serialize_compact(write_desktop_status(**status));
  }

  // With no account the session is the JSON null, and persistent false writes "session_only".
  [[nodiscard]] std::string status_text(std::optional<std::string_view> account, bool persistent = true) const {
    const std::string session =
        account ? R"({"account_id":")" + std::string(*account) + R"(","persistence":")" +
                      (persistent ? "persistent" : "session_only") + R"("})"
                : "null";
    return R"({"gateway_configured":true,"realm":")" + state_->realm() + R"(","session":)" + session + "}";
  }

  // What a remembered sign-in of an earlier run left behind: the vault and the marker "1".
  StoredSession remember(const Identity& who) {
    const auto pair = issue(who);
    // The vault keeps only the refresh token of the issued pair, alongside the realm and the
    // identity.
    StoredSession stored{state_->realm(), {who.account, who.session, who.issuer}, pair.refresh};
    // EXPECT rather than ASSERT, because this helper returns a value.
    EXPECT_TRUE(write_vault(state_->storage(), *protector_, write_stored_session(stored)).has_value());
    EXPECT_TRUE(allow_restore(state_->storage()).has_value());
    return stored;
  }

  [[nodiscard]] fs::path file(std::string_view name) const { return temp_.path() / "profile" / name; }
  void put(std::string_view name, std::string_view content) const {
    std::ofstream(file(name), std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    // Access is narrowed to owner read and write after writing, so a row's outcome rests on the
    // content rather than on its access bits.
    fs::permissions(file(name), fs::perms::owner_read | fs::perms::owner_write);
  }
};

// With a session already installed, the answer comes from memory. No storage call is recorded and
// nothing is unprotected, even though a different session is remembered.
TEST_F(Restore, ASignedInSessionIsAnsweredWithoutTouchingAnyFile) {
  remember({"acc_old", "s-old"});
  install(issue({"acc_a", "s-a"}), true);
  // nullopt turns off failure injection while calls_ keeps recording each storage call.
  calls_.fail_call(std::nullopt);
  EXPECT_EQ(restore(), status_text("acc_a"));
  EXPECT_TRUE(calls_.calls_made().empty());
  EXPECT_EQ(protector_->unprotect_calls(), 0);
}

// Only the exact content "1" allows a restore. No marker, an empty one, "0", "1\n" and "11" all
// answer signed out, without unprotecting the vault or contacting the gateway.
TEST_F(Restore, WithoutAnAllowingMarkerTheVaultIsNotRead) {
  remember({"acc_a", "s-a"});
  for (const std::optional<std::string_view> marker :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""), std::optional<std::string_view>("0"),
        std::optional<std::string_view>("1\n"), std::optional<std::string_view>("11")}) {
    SCOPED_TRACE(marker ? "marker \"" + std::string(*marker) + "\"" : std::string("no marker"));
    if (marker) {
      put(kRestoreMarkerName, *marker);
    } else {
      fs::remove(file(kRestoreMarkerName));
    }
    EXPECT_EQ(restore(), status_text(std::nullopt));
  }
  EXPECT_EQ(protector_->unprotect_calls(), 0);
  EXPECT_EQ(gateway_.connections_accepted(), 0u);
}

TEST_F(Restore, AVaultThatCannotBeOpenedOrReadFailsAndStaysOffered) {
  const std::string other_realm = "origin-" + std::string(64, 'b');
  struct Case {
    std::string_view name;
    std::function<void()> damage;
  };
  // Every row leaves the allowing marker in place. The restore must fail with
  // secure_storage_unavailable, keep the marker so a later start can try again, and install
  // nothing.
  const Case cases[] = {
      {"vault missing", [&] { fs::remove(file(kVaultName)); }},
      {"vault copied from another realm's folder",
       [&] {
         // A second storage under the temporary folder, for a different realm, writes its own
         // vault with the same protector; that vault is then copied over this profile's vault and
         // must not open here.
         auto other = open_session_storage(temp_.path() / other_realm, other_realm);
         ASSERT_TRUE(other.has_value());
         ASSERT_TRUE(write_vault(*other, *protector_, write_stored_session(remember({"acc_b", "s-b"}))).has_value());
         fs::copy_file(temp_.path() / other_realm / kVaultName, file(kVaultName),
                       fs::copy_options::overwrite_existing);
       }},
      {"vault damaged",
       [&] {
         std::fstream vault(file(kVaultName), std::ios::in | std::ios::out | std::ios::binary);
         // Overwriting one byte of the stored data is enough to make the vault unreadable.
         vault.seekp(40);
         vault.put('#');
       }},
      {"vault of an unreadable record",
       [&] {
         // This vault opens, but its record has an empty identity and cannot be read as a stored
         // session.
         ASSERT_TRUE(write_vault(state_->storage(), *protector_, R"({"realm":"r","identity":{},"refresh_token":"t"})")
                         .has_value());
       }},
      {"vault of no JSON",
       [&] { ASSERT_TRUE(write_vault(state_->storage(), *protector_, "refresh-token").has_value()); }},
      {"vault empty", [&] { put(kVaultName, ""); }},
      {"vault of 65537 bytes", [&] { put(kVaultName, std::string(65537, 'v')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remember({"acc_a", "s-a"});
    c.damage();
    const auto restored = restore();
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error(), Code::secure_storage_unavailable);
    EXPECT_TRUE(marker_allows());
    EXPECT_FALSE(snapshot().record.has_value());
  }
  EXPECT_EQ(gateway_.connections_accepted(), 0u);
}

TEST_F(Restore, ARememberedSessionThatCannotBeUsedAnymoreIsAnsweredExpiredAndNoLongerOffered) {
  struct Case {
    std::string_view name;
    // refresh is the scripted reply of the refresh route. When it is absent the route answers 500,
    // and contacted false then requires that no refresh request was sent at all.
    std::function<void()> change;  // applied after the vault was written
    std::optional<ScriptedReply> refresh;
    Code code;
    bool contacted;
  };
  // The first four rows fail locally before any request: the wrong realm, a refresh token past its
  // expiry after the clock moves 86400 past kStart, a mismatched session id, and an access token
  // in place of the refresh token. Replies of 401 and 403 map to session_expired, 503 and an empty
  // pair to session_unavailable, and a pair for another session to session_changed.
  const Case cases[] = {
      {"stored for another realm",
       [&] {
         StoredSession stored = remember({"acc_a", "s-a"});
         stored.realm = "origin-" + std::string(64, 'c');
         ASSERT_TRUE(write_vault(state_->storage(), *protector_, write_stored_session(stored)).has_value());
       },
       std::nullopt, Code::session_expired, false},
      {"refresh token expired while the program was closed", [&] { clock_->store(kStart + 86400); }, std::nullopt,
       Code::session_expired, false},
      {"refresh token of another identity",
       [&] {
         StoredSession stored = remember({"acc_a", "s-a"});
         stored.identity.session_id = "s-other";
         ASSERT_TRUE(write_vault(state_->storage(), *protector_, write_stored_session(stored)).has_value());
       },
       std::nullopt, Code::session_expired, false},
      {"an access token stored", [&] {
         StoredSession stored = remember({"acc_a", "s-a"});
         stored.refresh_token = issue({"acc_a", "s-a"}).access;
         ASSERT_TRUE(write_vault(state_->storage(), *protector_, write_stored_session(stored)).has_value());
       },
       std::nullopt, Code::session_expired, false},
      {"refused by the service", [] {}, ScriptedReply::json(401, R"({"error":"x"})"), Code::session_expired, true},
      {"forbidden by the service", [] {}, ScriptedReply::json(403, R"({"error":"x"})"), Code::session_expired, true},
      {"service failing", [] {}, ScriptedReply::json(503, R"({"error":"x"})"), Code::session_unavailable, true},
      {"unusable pair", [] {}, ScriptedReply::json(200, IssuedPair{}.json()), Code::session_unavailable, true},
      {"pair of another session", [] {}, ScriptedReply::json(200, issue({"acc_a", "s-z"}).json()),
       Code::session_changed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is reset for every row because one row moves it forward.
    clock_->store(kStart);
    remember({"acc_a", "s-a"});
    c.change();
    gateway_.route("POST", "/v1/auth/refresh",
                   c.refresh ? *c.refresh : ScriptedReply::json(500, R"({"error":"unexpected"})"));
    // Counting before and after isolates this row's requests from those of earlier rows on the
    // shared gateway.
    const auto sent = requests_to("/v1/auth/refresh").size();
    const auto restored = restore();
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error(), c.code);
    EXPECT_EQ(requests_to("/v1/auth/refresh").size(), sent + (c.contacted ? 1 : 0));
    // Each of these failures withdraws the marker but leaves the vault file; nothing is installed
    // and the generation stays 0.
    EXPECT_FALSE(marker_allows());
    EXPECT_TRUE(vault_exists());
    EXPECT_FALSE(snapshot().record.has_value());
    EXPECT_EQ(snapshot().generation, 0u);
  }
}

// A restore sends the stored refresh token once and installs the session as persistent at
// generation 1, notifying subscribers. It writes the rotated refresh token to the vault and keeps
// the marker.
TEST_F(Restore, ARestoreInstallsTheSessionAndStoresOnlyTheNewRefreshToken) {
  const auto stored = remember({"acc_a", "s-a"});
  auto changes = state_->subscribe_session_changes();
  EXPECT_EQ(restore(), status_text("acc_a"));
  EXPECT_TRUE(changes.has_changed());
  const auto now = snapshot();
  EXPECT_EQ(now.generation, 1u);
  ASSERT_TRUE(now.record.has_value());
  EXPECT_TRUE(now.record->persistent);
  EXPECT_EQ(now.record->session_id, "s-a");
  const auto refreshes = requests_to("/v1/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, R"({"refresh_token":")" + stored.refresh_token + R"("})");
  EXPECT_NE(now.record->refresh_token, stored.refresh_token);
  EXPECT_EQ(vault_refresh_token(), now.record->refresh_token);
  EXPECT_TRUE(marker_allows());

  // A second restore finds the session installed.
  EXPECT_EQ(restore(), status_text("acc_a"));
  EXPECT_EQ(requests_to("/v1/auth/refresh").size(), 1u);
}

TEST_F(Restore, ARestoredSessionThatCannotBeStoredAgainIsKeptForThisRunOnly) {
  remember({"acc_a", "s-a"});
  // Find the new vault's creation among the calls of a restore, then fail exactly that call.
  calls_.fail_call(std::nullopt);
  ASSERT_TRUE(restore().has_value());
  // The first pass records a clean restore's storage calls, to find the index of the call that
  // opens kVaultNextName.
  const auto made = calls_.calls_made();
  const auto create = std::find(made.begin(), made.end(), "open_at " + std::string(kVaultNextName));
  ASSERT_NE(create, made.end());

  // A fresh state replays the same sequence of calls, so the recorded index fails exactly the
  // creation of the new vault.
  open_state();
  remember({"acc_a", "s-a"});
  calls_.fail_call(static_cast<std::size_t>(create - made.begin()));
  // The session is still installed, but only for this run. The marker is withdrawn so that a later
  // start cannot restore the vault with its now outdated refresh token.
  EXPECT_EQ(restore(), status_text("acc_a", false));
  calls_.fail_call(std::nullopt);
  EXPECT_FALSE(marker_allows());
}

using RestoreUnreachable = StalledHandshakes<Restore>;

TEST_F(RestoreUnreachable, AServiceNotReachedLeavesTheSessionRestorableLater) {
  remember({"acc_a", "s-a"});
  const auto first = restore();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), Code::gateway_unreachable);
  // An unreachable service leaves the marker and the vault untouched, so a restore after the
  // handshakes are released succeeds.
  EXPECT_TRUE(marker_allows());
  handshakes_->release();
  EXPECT_EQ(restore(), status_text("acc_a"));
}

// Every storage call of an operation on a remembered session fails in turn. At the next start, a session
// the operation left for this run only never comes back, and whatever comes back is the session the
// operation left with its latest refresh token (or, when it left none, carries the latest refresh token
// the service issued): never an older session or token.
TEST_F(Restore, AfterAnyStorageStepFailsTheNextStartRestoresOnlyAWhollyWrittenSession) {
  struct Scenario {
    std::string_view name;
    std::function<void()> operate;
  };
  const Scenario scenarios[] = {
      {"a remembered sign-in replacing a remembered session",
       [&] { (void)run(login_request("acc_b", true)); }},
      {"a refresh of a remembered session",
       [&] {
         const auto now = snapshot();
         (void)runtime_.block_on(
             refresh_session(*state_, AccessGrant{now.record->access_token, now.generation, now.revision}));
       }},
      {"a sign-in not remembered", [&] { (void)run(login_request("acc_b", false)); }},
      {"a sign-out", [&] { (void)run(kLogoutRequest); }},
      {"a forced sign-out",
       [&] {
         gateway_.route("GET", "/v1/profile", ScriptedReply::json(401, R"({"error":"x"})"));
         (void)run(kProfileRequest);
         route_token_service();
       }},
  };
  for (const auto& scenario : scenarios) {
    // step selects the storage call that fails. Each pass starts from a fresh state signed in with
    // a remembered session.
    for (std::size_t step = 0;; ++step) {
      SCOPED_TRACE(std::string(scenario.name) + ", storage call " + std::to_string(step));
      open_state();
      sign_in("acc_a", true);
      ASSERT_TRUE(snapshot().record->persistent);

      calls_.fail_call(step);
      scenario.operate();
      // failed_call names the call that actually failed, and is empty when the operation made no
      // more than step calls.
      const auto failed = calls_.failed_call();
      calls_.fail_call(std::nullopt);
      const auto left = snapshot().record;
      // The latest issued token is read before the next start, because the restore itself issues
      // another one.
      const std::string latest = last_refresh_issued();
      SCOPED_TRACE("failed: " + failed.value_or("none"));

      open_state();  // the next start
      const auto sent = requests_to("/v1/auth/refresh").size();
      const auto restored = restore();
      // A status whose session is null counts as not coming back.
      const bool came_back = restored.has_value() && restored->find(R"("session":null)") == std::string::npos;
      if (left && !left->persistent) {
        EXPECT_FALSE(came_back) << *restored;
      }
      if (came_back) {
        // (A remembered session may also not come back: a marker whose emptying failed half-way, after
        // its truncation, reads as empty.)
        if (left) {
          EXPECT_EQ(restored, status_text(left->account_id));
        }
        const auto refreshes = requests_to("/v1/auth/refresh");
        // A session that comes back has been refreshed exactly once, with the token the operation
        // left or, when it left none, the latest token issued.
        ASSERT_EQ(refreshes.size(), sent + 1);
        EXPECT_EQ(refreshes.back().body, R"({"refresh_token":")" + (left ? left->refresh_token : latest) + R"("})");
      }
      if (!failed) break;  // the operation made fewer storage calls than `step`: each one has failed once
    }
  }
}

}  // namespace
}  // namespace kivra::session
