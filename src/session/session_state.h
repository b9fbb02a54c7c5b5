// The realm's session state: the gateway configuration, the realm, the profile storage with the instance
// lock, the session change channel (the session generation, published on every install and clear), and
// one asynchronous FIFO lock over the session slot, the generation and the token revision. It also
// carries what the session operations need to keep a remembered session (`SessionServices`): the data
// protector of the vault, the blocking pool where every vault, marker and keyring call runs, the file
// calls, the revocation deadline and the clock that times tokens.
//
// Owner: the desktop state's gateway slot holds the one SessionState for the life of the process.
// Lock: `lock_` guards `slot_`, `generation_` and `revision_`; publication on `changes_` happens while it
// is held, so the channel moves in the same order as the generation. No hub lock is taken while it is
// held. `session_is_current` reads the channel only, never the lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/mutex.h"
#include "base/async/watch.h"
#include "base/mapped_memory.h"
#include "base/result.h"
#include "gateway/configuration.h"
#include "session/session_scope.h"
#include "session/session_storage.h"

namespace kivra::platform {
class DataProtector;
class FileCalls;  // platform/file_calls.h
}

namespace kivra::session {

// How long revoking a replaced or signed-out session may take, slot wait included.
inline constexpr std::chrono::seconds kRevocationDeadline{2};

// What the session operations use besides the configuration and the storage. Every member has a usable
// default, so a state that never remembers a session (and tests of other parts) can leave them out.
struct SessionServices {
  // Seals the vault under the realm's key; shared with nobody else but tests. Without one every vault
  // call fails as an unavailable keyring would, so sign-ins are kept for this run only.
  std::shared_ptr<platform::DataProtector> protector;
  // The runtime's blocking pool: every vault, marker and keyring call runs there while the session lock
  // is held. Without one those calls run on the calling task's thread (tests only).
  boost::asio::any_io_executor blocking;
  // The file calls of the vault and the marker; null means the system's. Must outlive the state.
  const platform::FileCalls* storage_calls = nullptr;
  // The longest wait for the revocation of a replaced or signed-out session.
  std::chrono::steady_clock::duration revocation_deadline = kRevocationDeadline;
  // Whole seconds since 1970 against which token expiry is judged; empty means the system clock.
  std::function<std::uint64_t()> unix_clock;
};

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
  // Proof that the session lock is held. The guard may travel into a blocking job and back (see
  // session/blocking.h), so a job that outlives its cancelled caller still holds the lock until it ends.
  struct Locked {
    async::AsyncMutex::Guard guard;
    SessionState* state;
  };

  SessionState(std::shared_ptr<const gateway::GatewayConfiguration> configuration, std::string realm,
               SessionStorage storage, SessionServices services = {});
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  [[nodiscard]] const std::string& realm() const { return realm_; }
  [[nodiscard]] const gateway::GatewayConfiguration& configuration() const { return *configuration_; }
  [[nodiscard]] const SessionStorage& storage() const { return storage_; }
  // The vault's data protector (one that always answers "unavailable" when none was given).
  [[nodiscard]] const std::shared_ptr<platform::DataProtector>& protector() const { return protector_; }
  [[nodiscard]] const platform::FileCalls& storage_calls() const { return *storage_calls_; }
  // The blocking pool, or an empty executor when blocking calls run in place.
  [[nodiscard]] const boost::asio::any_io_executor& blocking_executor() const { return blocking_; }
  // Maps the texts of replies that pass through to the page, and a binary body's pieces, keeping the
  // large blocks released for the next reply until the host's quiet point drops them (`drop_kept`).
  // Owned here for the life of the process; the mapper has its own lock, so any thread may use it.
  [[nodiscard]] const KeepingMemoryMapper& reply_memory() const { return reply_memory_; }
  [[nodiscard]] std::chrono::steady_clock::duration revocation_deadline() const { return revocation_deadline_; }
  // Now, in whole seconds since 1970, by the state's clock.
  [[nodiscard]] std::uint64_t unix_now() const;
  // The generation last published on the session change channel. Never takes the lock.
  [[nodiscard]] std::uint64_t published_generation() const { return changes_.get(); }

  // The session lock: taken at once, without suspending, when it is free (AsyncMutex::lock takes a free
  // lock before it queues; a free lock has nobody queued for it); otherwise waited for behind every
  // earlier waiter.
  [[nodiscard]] boost::asio::awaitable<Locked> lock();
  // The session lock if it is free right now; never waits.
  [[nodiscard]] std::optional<Locked> try_lock();

  // With the lock held: replaces the slot's record (or clears it), moves the generation and the token
  // revision by one and publishes the new generation.
  void replace_session(Locked& locked, std::optional<SessionRecord> record);
  // With the lock held: takes the record out of the slot, leaving it empty. Neither the generation nor the
  // revision moves and nothing is published; the caller installs or clears with `replace_session` before
  // it releases the lock.
  [[nodiscard]] std::optional<SessionRecord> take_session(Locked& locked);
  // With the lock held: puts renewed tokens of the same session into the slot and moves the token
  // revision by one. The generation stays and nothing is published.
  void renew_session(Locked& locked, SessionRecord record);
  // With the lock held: the status of the current session.
  [[nodiscard]] DesktopStatus build_desktop_status(const Locked& locked) const;
  [[nodiscard]] const std::optional<SessionRecord>& slot(const Locked&) const { return slot_; }
  [[nodiscard]] std::uint64_t generation(const Locked&) const { return generation_; }
  [[nodiscard]] std::uint64_t revision(const Locked&) const { return revision_; }

  // Takes the lock and answers the current status.
  [[nodiscard]] boost::asio::awaitable<DesktopStatus> desktop_status();
  // The current status if the lock is free right now (nobody holds it and nobody waits for it), taken
  // and released at once; nothing otherwise. Never waits, so it may be called from any thread.
  [[nodiscard]] std::optional<DesktopStatus> desktop_status_now();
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
  const std::shared_ptr<platform::DataProtector> protector_;
  const platform::FileCalls* const storage_calls_;
  const boost::asio::any_io_executor blocking_;
  const std::chrono::steady_clock::duration revocation_deadline_;
  const std::function<std::uint64_t()> unix_clock_;
  const KeepingMemoryMapper reply_memory_;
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
    std::shared_ptr<const gateway::GatewayConfiguration> configuration, const std::filesystem::path& profile_folder,
    SessionServices services = {});

}  // namespace kivra::session
