/*
 * Pages through the gateway's conversation list until one page settles whether a chat takes voice
 * notes. check_voice_chat builds each request with page_request, runs it through the given
 * operation and hands the reply to read_page along with the cursor it sent. read_page answers
 * either a verdict or the cursor for the next request. That cursor is the only state kept between
 * pages.
 */
#include "integrations/voice/voice_chat_check.h"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <utility>

#include "base/safe_id.h"
#include "gateway/request.h"
#include "session/runner.h"

namespace kivra::integrations {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Both fields come from one reply and place the next request; read_page compares a whole cursor to
// catch a list that does not advance.
struct Cursor {
  std::string created_at;
  std::string conversation_id;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// What one page says: a verdict, or the cursor of the next page.
struct PageOutcome {
  std::optional<VoiceChatVerdict> verdict;
  Cursor next;
};

// Only a string other than "active" refuses, such as "archived"; a missing or non-string state
// allows.
bool lifecycle_allows(const json::object& item) {
  const json::value* state = item.if_contains("lifecycle_state");
  return state == nullptr || !state->is_string() || state->get_string() == "active";
}

// Unlike the lifecycle check, a missing or non-string type refuses.
bool type_allows(const json::object& item) {
  const json::value* type = item.if_contains("type");
  if (type == nullptr || !type->is_string()) return false;
  const std::string_view name = type->get_string();
  return name == "direct" || name == "group" || name == "channel";
}

PageOutcome read_page(const gateway::GatewayReply& reply, std::string_view chat_id, const std::optional<Cursor>& sent) {
  const PageOutcome kNotAllowed{VoiceChatVerdict::not_allowed, {}};
  if (!session::is_success_status(reply.status)) return kNotAllowed;
  const json::object* body = reply.body.if_object();
  const json::value* conversations = body != nullptr ? body->if_contains("conversations") : nullptr;
  if (conversations == nullptr || !conversations->is_array()) return kNotAllowed;

  // Elements that are not objects or lack a string chat_id are skipped; the first match returns,
  // so a later duplicate never counts.
  for (const json::value& element : conversations->get_array()) {
    const json::object* item = element.if_object();
    if (item == nullptr) continue;
    const json::value* id = item->if_contains("chat_id");
    if (id == nullptr || !id->is_string() || id->get_string() != chat_id) continue;
    const bool allowed = type_allows(*item) && lifecycle_allows(*item);
    return {allowed ? VoiceChatVerdict::allowed : VoiceChatVerdict::not_allowed, {}};
  }

  // Reached only when nothing matched; body is non-null here because conversations was found in
  // it.
  const json::value* created_at = body->if_contains("next_before_created_at");
  const json::value* conversation_id = body->if_contains("next_before_conversation_id");
  if (created_at == nullptr || !created_at->is_string() || created_at->get_string().empty()) return kNotAllowed;
  if (conversation_id == nullptr || !conversation_id->is_string() || !is_safe_id(conversation_id->get_string())) {
    return kNotAllowed;
  }
  Cursor next{std::string(created_at->get_string()), std::string(conversation_id->get_string())};
  // If the reply repeats the sent cursor, the loop would request the same page forever.
  if (sent && *sent == next) return kNotAllowed;  // the list did not move on
  return {std::nullopt, std::move(next)};
}

json::value page_request(const std::optional<Cursor>& cursor) {
  json::object query;
  query["limit"] = 100;
  if (cursor) {
    query["before_created_at"] = cursor->created_at;
    query["before_conversation_id"] = cursor->conversation_id;
  }
  json::object request;
  request["operation"] = "conversations_list";
  request["query"] = std::move(query);
  return request;
}

}  // namespace

asio::awaitable<Result<VoiceChatVerdict>> check_voice_chat(session::SessionState& state, std::string chat_id,
                                                           SessionOperation run_operation) {
  std::optional<Cursor> cursor;
  for (;;) {
    // With no cursor, the first request asks for the newest 100 conversations.
    auto request = gateway::read_gateway_request(page_request(cursor));
    if (!request) co_return fail(Code::invalid_request);
    const auto reply = co_await run_operation(state, std::move(*request));
    // A runner error ends the check with that error's code.
    if (!reply) co_return fail(reply.error());
    PageOutcome page = read_page(*reply, chat_id, cursor);
    if (page.verdict) co_return *page.verdict;
    cursor = std::move(page.next);
  }
}

}  // namespace kivra::integrations
