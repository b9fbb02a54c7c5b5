// Groups and channels: creating, joining and subscribing, members, details, closing and removing.
//
// A group's creator is its owner with the role "admin"; the members it names are "member". A channel's
// creator has the role "owner", the publishers it names "publisher", subscribers "subscriber". Every
// group and channel can be found by discovery and joined or subscribed to while it is active.
//
//   POST   /v1/chats/groups                          201 the group (200 for a repeat of the same creation);
//                                                    409 conversation_exists; 400 invalid_name,
//                                                    invalid_description, invalid_member, invalid_avatar_asset
//   POST   /v1/discovery/groups/:group_id/join       200 the group
//   POST   /v1/chats/groups/:group_id/members        201 the group; 403 forbidden (not an admin);
//                                                    404 user_not_found; 409 already_member
//   PUT    /v1/chats/groups/:group_id                200 the group (owner or admin)
//   POST   /v1/chats/groups/:group_id/close          200 the group (owner); "conversation.closed"
//   DELETE /v1/chats/groups/:group_id                204 (owner); "conversation.removed"
//   POST   /v1/channels                              201 the channel, as for groups
//   POST   /v1/discovery/channels/:channel_id/subscribe  200 the channel
//   PUT    /v1/channels/:channel_id                  200 the channel (owner or admin)
//   POST   /v1/channels/:channel_id/close            200 the channel (owner)
//   DELETE /v1/channels/:channel_id                  204 (owner)
// Every change of a closed conversation but removing it is 409 conversation_closed; a conversation of
// the other kind, a removed or an unknown one is 404 conversation_not_found.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "base/safe_id.h"
#include "dev_gateway/route_kit.h"
#include "dev_gateway/views.h"

namespace kivra::dev_gateway {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxNameCharacters = 64;
constexpr std::size_t kMaxDescriptionCharacters = 250;
constexpr std::size_t kMaxNamedMembers = 200;

struct Details {
  std::string name;
  std::string description;
  std::optional<std::string> avatar_asset_id;
};

// Name (required), description and avatar of a creation or an update.
Checked<Details> read_details(Call& call) {
  auto name = required_text(call, "name", "invalid_name");
  auto description = optional_text(call, "description", "invalid_description");
  auto avatar = optional_text(call, "avatar_asset_id", "invalid_avatar_asset");
  if (!name) return std::unexpected(std::move(name.error()));
  if (!description) return std::unexpected(std::move(description.error()));
  if (!avatar) return std::unexpected(std::move(avatar.error()));
  Details details;
  details.name = std::string(trim(*name));
  if (details.name.empty() || characters(details.name) > kMaxNameCharacters || has_control(details.name)) {
    return refuse(400, "invalid_name");
  }
  details.description = *description ? std::string(trim(**description)) : std::string();
  if (characters(details.description) > kMaxDescriptionCharacters) return refuse(400, "invalid_description");
  if (*avatar && !avatar->value().empty()) {
    const auto asset = call.store.assets.find(**avatar);
    if (asset == call.store.assets.end() || asset->second.owner != call.caller || asset->second.kind != "photo" ||
        asset->second.failed) {
      return refuse(400, "invalid_avatar_asset");
    }
    details.avatar_asset_id = **avatar;
  }
  return details;
}

// The accounts a creation names (`key`: an array of user ids), without the caller and repeats.
Checked<std::vector<AccountIndex>> read_people(Call& call, std::string_view key) {
  std::vector<AccountIndex> people;
  const auto* value = call.member(key);
  if (value == nullptr || value->is_null()) return people;
  if (!value->is_array() || value->as_array().size() > kMaxNamedMembers) return refuse(400, "invalid_member");
  for (const auto& element : value->as_array()) {
    if (!element.is_string() || !is_safe_id(element.as_string())) return refuse(400, "invalid_member");
    const auto index = call.store.account_index(element.as_string());
    if (!index) return refuse(400, "invalid_member");
    if (*index != call.caller && std::find(people.begin(), people.end(), *index) == people.end()) {
      people.push_back(*index);
    }
  }
  return people;
}

HttpReply create(Call& call, ChatType type, std::string_view id_key, std::string_view people_key,
                 std::string_view own_role, std::string_view their_role) {
  auto id = required_text(call, id_key);
  if (!id) return std::move(id.error());
  if (!is_safe_id(*id) || names_secret_chat(*id)) return error_reply(400, "invalid_request");
  auto details = read_details(call);
  if (!details) return std::move(details.error());
  auto people = read_people(call, people_key);
  if (!people) return std::move(people.error());
  if (const Conversation* existing = call.store.chat(*id)) {
    // Sending the same creation again (after a lost answer) finds what it made.
    if (existing->owner == call.caller && existing->type == type && !existing->removed) {
      return json_reply(200, conversation_json(call.store, *existing, call.caller));
    }
    return error_reply(409, "conversation_exists");
  }
  Conversation chat;
  chat.id = *id;
  chat.type = type;
  chat.name = details->name;
  chat.description = details->description;
  chat.avatar_asset_id = details->avatar_asset_id.value_or("");
  chat.owner = call.caller;
  chat.created_at = chat.updated_at = call.now;
  chat.members.push_back(Member{call.caller, std::string(own_role)});
  for (const AccountIndex person : *people) chat.members.push_back(Member{person, std::string(their_role)});
  const ChatIndex index = call.store.add_chat(std::move(chat));
  return json_reply(201, conversation_json(call.store, call.store.chats[index], call.caller));
}

// The group or channel named by the path value, of that type and not removed.
Checked<ChatIndex> find(Call& call, std::string_view key, ChatType type) {
  const auto index = call.store.chat_index(call.param(key));
  if (!index) return refuse(404, "conversation_not_found");
  const Conversation& chat = call.store.chats[*index];
  if (chat.removed || chat.type != type) return refuse(404, "conversation_not_found");
  return *index;
}

HttpReply join(Call& call, std::string_view key, ChatType type, std::string_view role) {
  auto index = find(call, key, type);
  if (!index) return std::move(index.error());
  Conversation& chat = call.store.chats[*index];
  if (chat.member(call.caller) == nullptr) {
    if (chat.closed) return error_reply(409, "conversation_closed");
    add_member(call.store, *index, call.caller, std::string(role));
  }
  return json_reply(200, conversation_json(call.store, chat, call.caller));
}

HttpReply update(Call& call, std::string_view key, ChatType type) {
  auto index = find(call, key, type);
  if (!index) return std::move(index.error());
  Conversation& chat = call.store.chats[*index];
  const Member* member = chat.member(call.caller);
  if (!is_owner(chat, call.caller) && (member == nullptr || member->role != "admin")) {
    return error_reply(403, "forbidden");
  }
  if (chat.closed) return error_reply(409, "conversation_closed");
  auto details = read_details(call);
  if (!details) return std::move(details.error());
  chat.name = details->name;
  chat.description = details->description;
  if (details->avatar_asset_id) chat.avatar_asset_id = *details->avatar_asset_id;
  chat.updated_at = std::max(chat.updated_at, call.now);
  return json_reply(200, conversation_json(call.store, chat, call.caller));
}

HttpReply close(Call& call, std::string_view key, ChatType type) {
  auto index = find(call, key, type);
  if (!index) return std::move(index.error());
  if (!is_owner(call.store.chats[*index], call.caller)) return error_reply(403, "forbidden");
  close_chat(call.store, *index, call.now, call.effects);
  return json_reply(200, conversation_json(call.store, call.store.chats[*index], call.caller));
}

HttpReply remove(Call& call, std::string_view key, ChatType type) {
  auto index = find(call, key, type);
  if (!index) return std::move(index.error());
  if (!is_owner(call.store.chats[*index], call.caller)) return error_reply(403, "forbidden");
  remove_chat(call.store, *index, call.effects);
  return no_content();
}

HttpReply group_create(Call& call) { return create(call, ChatType::group, "chat_id", "member_user_ids", "admin", "member"); }
HttpReply group_join(Call& call) { return join(call, "group_id", ChatType::group, "member"); }
HttpReply group_update(Call& call) { return update(call, "group_id", ChatType::group); }
HttpReply group_close(Call& call) { return close(call, "group_id", ChatType::group); }
HttpReply group_remove(Call& call) { return remove(call, "group_id", ChatType::group); }

HttpReply group_member_add(Call& call) {
  auto index = find(call, "group_id", ChatType::group);
  if (!index) return std::move(index.error());
  Conversation& chat = call.store.chats[*index];
  const Member* own = chat.member(call.caller);
  if (own == nullptr || own->role != "admin") return error_reply(403, "forbidden");
  if (chat.closed) return error_reply(409, "conversation_closed");
  auto user_id = required_text(call, "user_id");
  if (!user_id) return std::move(user_id.error());
  if (!is_safe_id(*user_id)) return error_reply(400, "invalid_request");
  const auto person = call.store.account_index(*user_id);
  if (!person) return error_reply(404, "user_not_found");
  if (chat.member(*person) != nullptr) return error_reply(409, "already_member");
  add_member(call.store, *index, *person, "member");
  return json_reply(201, conversation_json(call.store, chat, call.caller));
}

HttpReply channel_create(Call& call) {
  return create(call, ChatType::channel, "channel_id", "publisher_user_ids", "owner", "publisher");
}
HttpReply channel_subscribe(Call& call) { return join(call, "channel_id", ChatType::channel, "subscriber"); }
HttpReply channel_update(Call& call) { return update(call, "channel_id", ChatType::channel); }
HttpReply channel_close(Call& call) { return close(call, "channel_id", ChatType::channel); }
HttpReply channel_remove(Call& call) { return remove(call, "channel_id", ChatType::channel); }

constexpr std::string_view kGroupCreateBody[] = {"chat_id", "name", "description", "avatar_asset_id",
                                                 "member_user_ids"};
constexpr std::string_view kChannelCreateBody[] = {"channel_id", "name", "description", "avatar_asset_id",
                                                   "publisher_user_ids"};
constexpr std::string_view kDetailsBody[] = {"name", "description", "avatar_asset_id"};
constexpr std::string_view kUserBody[] = {"user_id"};

constexpr Access kBearer = Access::bearer;
constexpr Route kRoutes[] = {
    {"POST", "/v1/chats/groups", kBearer, BodyKind::json, {}, kGroupCreateBody, group_create},
    {"POST", "/v1/discovery/groups/:group_id/join", kBearer, BodyKind::none, {}, {}, group_join},
    {"POST", "/v1/chats/groups/:group_id/members", kBearer, BodyKind::json, {}, kUserBody, group_member_add},
    {"PUT", "/v1/chats/groups/:group_id", kBearer, BodyKind::json, {}, kDetailsBody, group_update},
    {"POST", "/v1/chats/groups/:group_id/close", kBearer, BodyKind::none, {}, {}, group_close},
    {"DELETE", "/v1/chats/groups/:group_id", kBearer, BodyKind::none, {}, {}, group_remove},
    {"POST", "/v1/channels", kBearer, BodyKind::json, {}, kChannelCreateBody, channel_create},
    {"POST", "/v1/discovery/channels/:channel_id/subscribe", kBearer, BodyKind::none, {}, {}, channel_subscribe},
    {"PUT", "/v1/channels/:channel_id", kBearer, BodyKind::json, {}, kDetailsBody, channel_update},
    {"POST", "/v1/channels/:channel_id/close", kBearer, BodyKind::none, {}, {}, channel_close},
    {"DELETE", "/v1/channels/:channel_id", kBearer, BodyKind::none, {}, {}, channel_remove},
};

}  // namespace

std::span<const Route> group_routes() { return kRoutes; }

}  // namespace kivra::dev_gateway
