// The realm's session state: the gateway configuration, the realm, the profile storage with the instance
// lock, the session change channel (the session generation, published on every install and clear), and
// one asynchronous FIFO lock over the session slot, the generation and the token revision.
//
// Owner: the desktop state's gateway slot holds the one SessionState for the life of the process.
// Lock: `lock_` guards `slot_`, `generation_` and `revision_`; publication on `changes_` happens while it
// is held, so the channel moves in the same order as the generation. No hub lock is taken while it is
// held. `session_is_current` reads the channel only, never the lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/async/mutex.h"
#include "base/async/watch.h"
#include "base/result.h"
#include "gateway/configuration.h"
#include "session/session_scope.h"
#include "session/session_storage.h"

namespace kivra::session {

// The signed-in session in the slot. Never leaves the native side.
struct SessionRecord {
  std::string account_id;
  std::string session_id;
  std::string issuer;
  std::string access_token;
  std::string refresh_token;
  std::uint64_t access_expiry = 0;  // seconds since the epoch
  bool persistent = false;
};

// The only session data the page receives.
struct SessionSummary {
  std::string account_id;
  bool persistent = false;
};

struct DesktopStatus {
  bool gateway_configured = false;
  std::optional<std::string> realm;
  std::optional<SessionSummary> session;
};

[[nodiscard]] SessionSummary summarize_session(const SessionRecord& record);
// {"account_id": ..., "persistence": "persistent" | "session_only"}
[[nodiscard]] boost::json::value write_session_summary(const SessionSummary& summary);
// {"gateway_configured": ..., "realm": ..., "session": ...}, keys in this order.
[[nodiscard]] boost::json::value write_desktop_status(const DesktopStatus& status);

class SessionState {
 public:
  // The slot, generation and revision as seen while the session lock is held.
  struct Locked {
    async::AsyncMutex::Guard guard;
    SessionState* state;
  };

  SessionState(std::shared_ptr<const gateway::GatewayConfiguration> configuration, std::string realm,
               SessionStorage storage);
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  [[nodiscard]] const std::string& realm() const { return realm_; }
  [[nodiscard]] const gateway::GatewayConfiguration& configuration() const { return *configuration_; }
  [[nodiscard]] const SessionStorage& storage() const { return storage_; }

  // Waits for the session lock.
  [[nodiscard]] boost::asio::awaitable<Locked> lock();

  // With the lock held: replaces the slot's record (or clears it), moves the generation and the token
  // revision by one and publishes the new generation.
  void replace_session(Locked& locked, std::optional<SessionRecord> record);
  // With the lock held: the status of the current session.
  [[nodiscard]] DesktopStatus build_desktop_status(const Locked& locked) const;
  [[nodiscard]] const std::optional<SessionRecord>& slot(const Locked&) const { return slot_; }
  [[nodiscard]] std::uint64_t generation(const Locked&) const { return generation_; }
  [[nodiscard]] std::uint64_t revision(const Locked&) const { return revision_; }

  // Takes the lock and answers the current status.
  [[nodiscard]] boost::asio::awaitable<DesktopStatus> desktop_status();
  // The scope of the signed-in session, or "session_expired". Takes the lock.
  [[nodiscard]] boost::asio::awaitable<Result<SessionScope>> require_session();
  // Whether `scope` names this realm and the generation last published. Never takes the lock.
  [[nodiscard]] bool session_is_current(const SessionScope& scope) const;
  // A receiver that wakes at the next publication after this call.
  [[nodiscard]] async::Watch<std::uint64_t>::Receiver subscribe_session_changes() const;

 private:
  const std::shared_ptr<const gateway::GatewayConfiguration> configuration_;
  const std::string realm_;
  const SessionStorage storage_;
  async::Watch<std::uint64_t> changes_{0};
  async::AsyncMutex lock_;
  // Guarded by lock_.
  std::optional<SessionRecord> slot_;
  std::uint64_t generation_ = 0;
  std::uint64_t revision_ = 0;
};

// Opens the realm's session state in `profile_folder` ("native-session-profiles" joined with the realm),
// taking the realm's instance lock. "secure_storage_unavailable" or "realm_already_open" on failure.
[[nodiscard]] Result<std::shared_ptr<SessionState>> open_session_state(
    std::shared_ptr<const gateway::GatewayConfiguration> configuration, const std::filesystem::path& profile_folder);

}  // namespace kivra::session
