// The conversation list, discovery of groups and channels, and direct chats.
//
//   GET    /v1/chats                      200 {conversations, next_before_created_at,
//                                         next_before_conversation_id}: newest creation first, equal times
//                                         by identifier ascending; the cursor (both values or neither) is
//                                         exclusive: the page starts right after the conversation it names,
//                                         or after where such a conversation would stand. The next cursor is
//                                         the last conversation of the page, null after the last page.
//                                         `limit` 1..100 (40). 400 invalid_limit, invalid_cursor
//   GET    /v1/discovery/conversations    200 {results}: active groups and channels whose name or
//                                         description holds `q` (letter case aside), of `type` "group" or
//                                         "channel" when given; `limit` 1..50 (20). 400 invalid_query,
//                                         invalid_type, invalid_limit
//   POST   /v1/chats/direct               201 the new direct chat, 200 the existing one (listed again when it
//                                         was hidden); 404 user_not_found; 400 cannot_chat_with_self
//   DELETE /v1/chats/direct/:chat_id      204, the chat leaves the caller's list until its next message;
//                                         404 conversation_not_found
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "base/safe_id.h"
#include "dev_gateway/route_kit.h"
#include "dev_gateway/views.h"

namespace kivra::dev_gateway {

namespace json = boost::json;

namespace {

HttpReply conversations_list(Call& call) {
  auto limit = query_integer(call, "limit", 1, 100, 40, "invalid_limit");
  if (!limit) return std::move(limit.error());
  const std::string* before_time = call.query_value("before_created_at");
  const std::string* before_id = call.query_value("before_conversation_id");
  const auto& listed = call.account().chats;
  auto next = listed.begin();
  if (before_time != nullptr || before_id != nullptr) {
    if (before_time == nullptr || before_id == nullptr || !is_safe_id(*before_id)) {
      return error_reply(400, "invalid_cursor");
    }
    const auto time = parse_time(*before_time);
    if (!time) return error_reply(400, "invalid_cursor");
    next = listed.upper_bound(ListKey{*time, *before_id});
  }
  json::array conversations;
  const ListKey* last = nullptr;
  for (; next != listed.end() && conversations.size() < static_cast<std::size_t>(*limit); ++next) {
    const Conversation& chat = *call.store.chat(next->chat_id);
    conversations.push_back(conversation_json(call.store, chat, call.caller));
    last = &*next;
  }
  const bool more = next != listed.end() && last != nullptr;
  return json_reply(200, json::object{
                             {"conversations", std::move(conversations)},
                             {"next_before_created_at", more ? json::value(format_time(last->created_at)) : nullptr},
                             {"next_before_conversation_id", more ? json::value(last->chat_id) : nullptr},
                         });
}

HttpReply conversations_search(Call& call) {
  auto limit = query_integer(call, "limit", 1, 50, 20, "invalid_limit");
  if (!limit) return std::move(limit.error());
  const std::string* query = call.query_value("q");
  const std::string* type = call.query_value("type");
  const std::string wanted = query != nullptr ? std::string(trim(*query)) : std::string();
  if (wanted.empty() || characters(wanted) > 254 || has_control(wanted)) return error_reply(400, "invalid_query");
  if (type != nullptr && *type != "group" && *type != "channel") return error_reply(400, "invalid_type");
  const std::string folded = fold_for_search(wanted);
  json::array results;
  for (const auto& chat : call.store.chats) {
    if (results.size() == static_cast<std::size_t>(*limit)) break;
    if (chat.removed || chat.closed) continue;
    if (chat.type != ChatType::group && chat.type != ChatType::channel) continue;
    if (type != nullptr && *type != chat_type_name(chat.type)) continue;
    if (fold_for_search(chat.name).find(folded) == std::string::npos &&
        fold_for_search(chat.description).find(folded) == std::string::npos) {
      continue;
    }
    results.push_back(conversation_json(call.store, chat, call.caller));
  }
  return json_reply(200, json::object{{"results", std::move(results)}});
}

HttpReply direct_open(Call& call) {
  auto peer_id = required_text(call, "peer_user_id");
  if (!peer_id) return std::move(peer_id.error());
  if (!is_safe_id(*peer_id)) return error_reply(400, "invalid_request");
  const auto peer = call.store.account_index(*peer_id);
  if (!peer) return error_reply(404, "user_not_found");
  if (*peer == call.caller) return error_reply(400, "cannot_chat_with_self");
  const auto pair = std::pair{std::min(call.caller, *peer), std::max(call.caller, *peer)};
  if (const auto existing = call.store.direct_by_pair.find(pair); existing != call.store.direct_by_pair.end()) {
    Conversation& chat = call.store.chats[existing->second];
    Member* own = chat.member(call.caller);
    if (own->hidden) {
      own->hidden = false;
      call.store.list_chat(call.caller, chat);
    }
    return json_reply(200, conversation_json(call.store, chat, call.caller));
  }
  Conversation chat;
  chat.id = call.store.new_id("dch_");
  chat.type = ChatType::direct;
  chat.created_at = chat.updated_at = call.now;
  chat.members.push_back(Member{call.caller, "member"});
  chat.members.push_back(Member{*peer, "member"});
  const ChatIndex index = call.store.add_chat(std::move(chat));
  return json_reply(201, conversation_json(call.store, call.store.chats[index], call.caller));
}

HttpReply direct_hide(Call& call) {
  const auto index = call.store.chat_index(call.param("chat_id"));
  if (!index) return error_reply(404, "conversation_not_found");
  const Conversation& chat = call.store.chats[*index];
  if (chat.type != ChatType::direct || !can_read(chat, call.caller)) return error_reply(404, "conversation_not_found");
  hide_direct(call.store, *index, call.caller, call.effects);
  return no_content();
}

constexpr std::string_view kListQuery[] = {"limit", "before_created_at", "before_conversation_id"};
constexpr std::string_view kSearchQuery[] = {"q", "type", "limit"};
constexpr std::string_view kDirectBody[] = {"peer_user_id"};

constexpr Route kRoutes[] = {
    {"GET", "/v1/chats", Access::bearer, BodyKind::none, kListQuery, {}, conversations_list},
    {"GET", "/v1/discovery/conversations", Access::bearer, BodyKind::none, kSearchQuery, {}, conversations_search},
    {"POST", "/v1/chats/direct", Access::bearer, BodyKind::json, {}, kDirectBody, direct_open},
    {"DELETE", "/v1/chats/direct/:chat_id", Access::bearer, BodyKind::none, {}, {}, direct_hide},
};

}  // namespace

std::span<const Route> conversation_routes() { return kRoutes; }

}  // namespace kivra::dev_gateway
