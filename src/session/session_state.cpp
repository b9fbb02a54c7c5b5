/*
 * Implements the realm's session state: JSON writers for the page's session summary and desktop
 * status, a data protector that refuses every call, and the state's lock and slot operations. The
 * constructor fills the defaults of `SessionServices`, so later code never checks the protector or
 * the file calls for null. Every slot change goes through a `Locked` proof; only `replace_session`
 * moves the generation and publishes it on the change channel, which `session_is_current` reads
 * without the lock. `open_session_state` derives the realm from the configured origin and locks
 * its storage before any state exists.
 */
#include "session/session_state.h"

#include <span>
#include <utility>
#include <vector>

#include "gateway/realm.h"
#include "platform/data_protector.h"
#include "platform/file_calls.h"
#include "session/tokens.h"
#include "session/vault.h"

namespace kivra::session {

namespace asio = boost::asio;
namespace json = boost::json;

// Only the account id and the persistence flag are copied, so no token or session id reaches the
// summary.
SessionSummary summarize_session(const SessionRecord& record) { return {record.account_id, record.persistent}; }

json::value write_session_summary(const SessionSummary& summary) {
  json::object object;
  object["account_id"] = summary.account_id;
  object["persistence"] = summary.persistent ? "persistent" : "session_only";
  return object;
}

json::value write_desktop_status(const DesktopStatus& status) {
  json::object object;
  object["gateway_configured"] = status.gateway_configured;
  // An absent realm or session is written as JSON null, not left out, so the page always sees all
  // three keys.
  object["realm"] = status.realm ? json::value(*status.realm) : json::value(nullptr);
  object["session"] = status.session ? write_session_summary(*status.session) : json::value(nullptr);
  return object;
}

namespace {

// Stands in when no data protector was given: every call fails as an unusable keyring does, so nothing
// is ever sealed and no vault is ever opened.
class NoProtector final : public platform::DataProtector {
 public:
  platform::ProtectionResult<std::vector<std::byte>> protect(std::string_view, std::span<const std::byte>,
                                                             std::string_view) override {
    return std::unexpected(platform::ProtectionError::unavailable);
  }
  platform::ProtectionResult<std::vector<std::byte>> unprotect(std::string_view, std::span<const std::byte>,
                                                               std::string_view) override {
    return std::unexpected(platform::ProtectionError::unavailable);
  }
  platform::ProtectionResult<void> remove_key(std::string_view) override {
    return std::unexpected(platform::ProtectionError::unavailable);
  }
};

}  // namespace

// A null protector becomes a `NoProtector` and a null file calls pointer the system's, while an
// empty blocking executor is kept as is and means calls run in place.
SessionState::SessionState(std::shared_ptr<const gateway::GatewayConfiguration> configuration, std::string realm,
                           SessionStorage storage, SessionServices services)
    : configuration_(std::move(configuration)),
      realm_(std::move(realm)),
      storage_(std::move(storage)),
      protector_(services.protector ? std::move(services.protector) : std::make_shared<NoProtector>()),
      storage_calls_(services.storage_calls != nullptr ? services.storage_calls : &platform::system_file_calls()),
      blocking_(std::move(services.blocking)),
      revocation_deadline_(services.revocation_deadline),
      unix_clock_(std::move(services.unix_clock)) {}

// An injected clock always wins, which lets tests move token expiry without waiting.
std::uint64_t SessionState::unix_now() const { return unix_clock_ ? unix_clock_() : unix_now_seconds(); }

asio::awaitable<SessionState::Locked> SessionState::lock() {
  auto guard = co_await lock_.lock();
  co_return Locked{std::move(guard), this};
}

// The counters move before publishing, so the channel carries the new generation: going from 3 to
// 4 publishes 4, and every scope still naming 3 stops being current.
void SessionState::replace_session(Locked&, std::optional<SessionRecord> record) {
  slot_ = std::move(record);
  ++generation_;
  ++revision_;
  changes_.send(generation_);
}

std::optional<SessionState::Locked> SessionState::try_lock() {
  auto guard = lock_.try_lock();
  if (!guard) return std::nullopt;
  return Locked{std::move(*guard), this};
}

std::optional<SessionRecord> SessionState::take_session(Locked&) { return std::exchange(slot_, std::nullopt); }

// The revision moves so callers queued in `refresh_session` see the renewal, while the unchanged
// generation keeps existing scopes current.
void SessionState::renew_session(Locked&, SessionRecord record) {
  slot_ = std::move(record);
  ++revision_;
}

DesktopStatus SessionState::build_desktop_status(const Locked&) const {
  DesktopStatus status;
  // A state answers as configured whenever it exists.
  status.gateway_configured = true;
  status.realm = realm_;
  if (slot_) status.session = summarize_session(*slot_);
  return status;
}

asio::awaitable<DesktopStatus> SessionState::desktop_status() {
  auto locked = co_await lock();
  co_return build_desktop_status(locked);
}

std::optional<DesktopStatus> SessionState::desktop_status_now() {
  auto locked = try_lock();
  // The guard in `locked` releases the lock when this function returns.
  if (!locked) return std::nullopt;
  return build_desktop_status(*locked);
}

asio::awaitable<Result<SessionScope>> SessionState::require_session() {
  auto locked = co_await lock();
  // A signed-out slot answers "session_expired" rather than a scope with an empty account.
  if (!slot_) co_return fail(Code::session_expired);
  co_return SessionScope{realm_, slot_->account_id, generation_};
}

bool SessionState::session_is_current(const SessionScope& scope) const {
  // Reads the channel instead of `generation_`; because publication happens under the lock right
  // after the generation moves, both agree once the lock is free.
  return scope.realm == realm_ && changes_.get() == scope.generation;
}

async::Watch<std::uint64_t>::Receiver SessionState::subscribe_session_changes() const { return changes_.subscribe(); }

Result<std::shared_ptr<SessionState>> open_session_state(std::shared_ptr<const gateway::GatewayConfiguration> configuration,
                                                         const std::filesystem::path& profile_folder,
                                                         SessionServices services) {
  std::string realm = gateway::realm_for_origin(configuration->origin);
  auto storage = open_session_storage(profile_folder, realm);
  // The storage's own code, "secure_storage_unavailable" or "realm_already_open", passes through
  // unchanged.
  if (!storage) return fail(storage.error());
  return std::make_shared<SessionState>(std::move(configuration), std::move(realm), std::move(*storage),
                                        std::move(services));
}

}  // namespace kivra::session
