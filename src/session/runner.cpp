/*
 * Runs one gateway operation from start to finish. A locally answered request returns first.
 * Otherwise the request is prepared and then handed to the public, bearer, sign-in or sign-out
 * branch according to its auth mode. Public replies are stripped of the token keys here; the other
 * branches return their own replies.
 */
#include "session/runner.h"

#include <utility>

#include "base/json_write.h"
#include "gateway/local_operation.h"
#include "gateway/prepare.h"
#include "session/session_operations.h"

namespace kivra::session {

namespace asio = boost::asio;
using gateway::GatewayReply;
using gateway::PreparedRequest;

namespace {

// Public operations: sent without credentials, outside the session lock, whatever the session does
// meanwhile.
asio::awaitable<Result<GatewayReply>> run_public_operation(SessionState& state, const PreparedRequest& prepared) {
  auto reply = co_await gateway::send_gateway_request(state.configuration(), prepared, std::nullopt);
  // A failed exchange returns its code; a non-2xx status arrives as a reply and is still redacted.
  if (!reply) co_return fail(reply.error());
  co_return redact_gateway_response(std::move(*reply));
}

}  // namespace

void redact_secrets(boost::json::value& value) { remove_keys_deep(value, kTokenKeys); }

GatewayReply redact_gateway_response(GatewayReply reply) {
  redact_secrets(reply.body);
  return reply;
}

asio::awaitable<Result<GatewayReply>> run_session_operation(SessionState& state, gateway::GatewayRequest request,
                                                            ReplyReader reader) {
  // The local answer returns before preparation, so nothing is sent for it.
  if (auto local = gateway::answer_local_operation(request)) co_return std::move(*local);
  auto prepared = gateway::prepare_gateway_request(request, state.configuration().origin);
  if (!prepared) co_return fail(prepared.error());
  // Sign-in and sign-out bodies are read or built here; the others pass through to the page.
  const bool passes_through = prepared->auth == gateway::AuthMode::public_ || prepared->auth == gateway::AuthMode::bearer;
  // For example, a page-read bearer request has its body written as text without the token keys,
  // using the session's reply memory and blocking pool. Sign-in and sign-out bodies always stay
  // values.
  if (reader == ReplyReader::page && passes_through) {
    prepared->body_as_text = std::span<const std::string_view>(kTokenKeys);
    prepared->text_helpers = state.blocking_executor();
    prepared->text_memory = &state.reply_memory();
  }
  switch (prepared->auth) {
    case gateway::AuthMode::public_:
      co_return co_await run_public_operation(state, *prepared);
    case gateway::AuthMode::bearer:
      co_return co_await run_bearer_operation(state, *prepared);
    case gateway::AuthMode::sign_in:
      co_return co_await run_sign_in_operation(state, *prepared);
    case gateway::AuthMode::sign_out:
      co_return co_await run_sign_out_operation(state, *prepared);
  }
  // Reached only when `auth` holds a value outside the four handled modes.
  co_return fail(Code::internal_error);
}

}  // namespace kivra::session
