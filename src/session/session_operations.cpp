#include "session/session_operations.h"

#include <boost/json/object.hpp>

#include <optional>
#include <utility>
#include <variant>

#include "base/async/race.h"
#include "base/async/unless_changed.h"
#include "session/token_refresh.h"
#include "session/blocking.h"
#include "session/runner.h"
#include "session/tokens.h"
#include "session/vault.h"

namespace kivra::session {

namespace asio = boost::asio;
namespace json = boost::json;
using gateway::GatewayReply;
using gateway::PreparedRequest;

namespace {

// Revokes a session that was replaced or signed out: posts its refresh token to the logout endpoint and
// gives up when no reply came within the state's revocation deadline (slot wait included; the dropped
// exchange gives its slot back). True only for a 2xx reply in time.
asio::awaitable<bool> revoke_session(SessionState& state, std::string refresh_token) {
  auto outcome = co_await async::with_deadline(
      gateway::call_auth_endpoint(state.configuration(), gateway::AuthEndpoint::logout, std::move(refresh_token)),
      state.revocation_deadline());
  co_return outcome.has_value() && outcome->has_value() && is_success_status((*outcome)->status);
}

// A blocking job that deletes the vault files and the realm's key (never fails).
auto remover(SessionState& state) {
  return [&state, protector = state.protector()] {
    remove_vault(state.storage(), *protector, state.storage_calls());
    return true;
  };
}

// What a sign-in's install hands back: the new session's summary, the record it replaced (to revoke)
// and the generation it was installed under.
struct Installed {
  json::value summary;
  std::optional<SessionRecord> replaced;
  std::uint64_t generation = 0;
};

json::value unconfirmed_sign_out_body() {
  json::object body;  // sorted key order
  body["revocation_confirmed"] = false;
  body["status"] = "local_signed_out";
  return body;
}

}  // namespace

asio::awaitable<Result<GatewayReply>> send_unless_session_changes(SessionState& state, const PreparedRequest& prepared,
                                                                  std::string access_token) {
  auto changes = state.subscribe_session_changes();
  // A publication cancels the exchange where it stands (its slot is released on the way out).
  auto exchange = gateway::send_gateway_request(state.configuration(), prepared, std::move(access_token));
  auto outcome = co_await async::unless_changed(changes, std::move(exchange));
  // The change takes precedence even when the reply arrived in the same turn.
  if (!outcome || changes.has_changed()) co_return fail(Code::session_changed);
  co_return std::move(*outcome);
}

asio::awaitable<Result<GatewayReply>> run_bearer_operation(SessionState& state, const PreparedRequest& prepared) {
  auto grant = co_await current_access_token(state);
  if (!grant) co_return fail(grant.error());
  // The token goes into the request (and is wiped there); the grant keeps what a refresh compares.
  auto reply = co_await send_unless_session_changes(state, prepared, std::move(grant->access_token));
  if (!reply) co_return fail(reply.error());
  if (reply->status == 401) {
    auto renewed = co_await refresh_session(state, *grant);
    if (!renewed) co_return fail(renewed.error());
    grant = std::move(renewed);
    reply = co_await send_unless_session_changes(state, prepared, std::move(grant->access_token));
    if (!reply) co_return fail(reply.error());
  }

  {
    auto locked = co_await state.lock();
    // Also catches a change made before the first send began watching.
    if (state.generation(locked) != grant->generation) co_return fail(Code::session_changed);
    if (reply->status == 401 && state.revision(locked) == grant->revision) {
      // Still refused with the token just renewed, and nobody renewed it since: the service no longer
      // accepts this session.
      state.replace_session(locked, std::nullopt);
      auto forbid = [&state] { return forbid_restore(state.storage(), state.storage_calls()); };
      auto forbidden = co_await blocking_under_lock(locked, std::move(forbid));
      if (!forbidden) co_return fail(forbidden.error());
    }
  }
  co_return redact_gateway_response(std::move(*reply));
}

asio::awaitable<Result<GatewayReply>> run_sign_in_operation(SessionState& state, const PreparedRequest& prepared) {
  std::uint16_t status = 0;
  json::value summary;
  std::optional<SessionRecord> replaced;
  std::uint64_t installed = 0;
  {
    // Held for the whole exchange: bearer uses, refreshes and status reads wait for the new session.
    auto locked = co_await state.lock();
    auto reply = co_await gateway::send_gateway_request(state.configuration(), prepared, std::nullopt);
    if (!reply) co_return fail(reply.error());
    if (!is_success_status(reply->status)) co_return redact_gateway_response(std::move(*reply));
    auto record = session_from_token_pair(reply->body, state.unix_now());
    if (!record) co_return fail(record.error());
    status = reply->status;

    // The service has made the new session: from here on it is installed, with its vault and marker,
    // even when this caller stops waiting. One job does it all under the lock it holds.
    auto install = [&state, record = std::move(*record),
                    remember = prepared.remember](SessionState::Locked& held) mutable -> Result<Installed> {
      // Whether a remembered session was restorable before, then forbid restoring it: from here on the
      // vault may be stale.
      const bool was_allowed = restore_allowed(state.storage(), state.storage_calls());
      if (auto forbidden = forbid_restore(state.storage(), state.storage_calls()); !forbidden) {
        return fail(forbidden.error());
      }
      persist_session(held, record, remember);
      // The old remembered session must not come back at the next start.
      if (was_allowed && !record.persistent) remove_vault(state.storage(), *state.protector(), state.storage_calls());
      Installed done{write_session_summary(summarize_session(record)), std::nullopt, 0};
      // The old record leaves the slot only now, with the new one going in under the same lock: one
      // publication, and an abandoned sign-in never leaves an emptied slot behind.
      done.replaced = state.take_session(held);
      state.replace_session(held, std::move(record));
      done.generation = state.generation(held);
      return done;
    };
    auto done = co_await blocking_under_lock(locked, std::move(install));
    if (!done) co_return fail(done.error());
    summary = std::move(done->summary);
    replaced = std::move(done->replaced);
    installed = done->generation;
  }

  if (replaced) (void)co_await revoke_session(state, std::move(replaced->refresh_token));
  replaced.reset();
  if (state.published_generation() != installed) co_return fail(Code::session_changed);
  co_return GatewayReply{status, std::move(summary)};
}

asio::awaitable<Result<GatewayReply>> run_sign_out_operation(SessionState& state, const PreparedRequest&) {
  Result<void> forbidden;
  std::optional<SessionRecord> taken;
  std::uint64_t cleared = 0;
  {
    auto locked = co_await state.lock();
    auto forbid = [&state] { return forbid_restore(state.storage(), state.storage_calls()); };
    forbidden = co_await blocking_under_lock(locked, std::move(forbid));
    taken = state.take_session(locked);
    state.replace_session(locked, std::nullopt);
    cleared = state.generation(locked);
    auto remove = remover(state);
    (void)co_await blocking_under_lock(locked, std::move(remove));
  }

  const bool had_session = taken.has_value();
  bool confirmed = false;
  if (taken) confirmed = co_await revoke_session(state, std::move(taken->refresh_token));
  taken.reset();
  if (!forbidden) co_return fail(forbidden.error());
  if (state.published_generation() != cleared) co_return fail(Code::session_changed);
  if (!had_session || confirmed) co_return GatewayReply{204, nullptr};
  co_return GatewayReply{202, unconfirmed_sign_out_body()};
}

}  // namespace kivra::session
