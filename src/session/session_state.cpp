#include "session/session_state.h"

#include "app/realm.h"

namespace kivra::session {

namespace asio = boost::asio;
namespace json = boost::json;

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
  object["realm"] = status.realm ? json::value(*status.realm) : json::value(nullptr);
  object["session"] = status.session ? write_session_summary(*status.session) : json::value(nullptr);
  return object;
}

SessionState::SessionState(std::shared_ptr<const gateway::GatewayConfiguration> configuration, std::string realm,
                           SessionStorage storage)
    : configuration_(std::move(configuration)), realm_(std::move(realm)), storage_(std::move(storage)) {}

asio::awaitable<SessionState::Locked> SessionState::lock() {
  auto guard = co_await lock_.lock();
  co_return Locked{std::move(guard), this};
}

void SessionState::replace_session(Locked&, std::optional<SessionRecord> record) {
  slot_ = std::move(record);
  ++generation_;
  ++revision_;
  changes_.send(generation_);
}

DesktopStatus SessionState::build_desktop_status(const Locked&) const {
  DesktopStatus status;
  status.gateway_configured = true;
  status.realm = realm_;
  if (slot_) status.session = summarize_session(*slot_);
  return status;
}

asio::awaitable<DesktopStatus> SessionState::desktop_status() {
  auto locked = co_await lock();
  co_return build_desktop_status(locked);
}

asio::awaitable<Result<SessionScope>> SessionState::require_session() {
  auto locked = co_await lock();
  if (!slot_) co_return fail(Code::session_expired);
  co_return SessionScope{realm_, slot_->account_id, generation_};
}

bool SessionState::session_is_current(const SessionScope& scope) const {
  return scope.realm == realm_ && changes_.get() == scope.generation;
}

async::Watch<std::uint64_t>::Receiver SessionState::subscribe_session_changes() const { return changes_.subscribe(); }

Result<std::shared_ptr<SessionState>> open_session_state(std::shared_ptr<const gateway::GatewayConfiguration> configuration,
                                                         const std::filesystem::path& profile_folder) {
  std::string realm = app::realm_for_origin(configuration->origin);
  auto storage = open_session_storage(profile_folder, realm);
  if (!storage) return fail(storage.error());
  return std::make_shared<SessionState>(std::move(configuration), std::move(realm), std::move(*storage));
}

}  // namespace kivra::session
