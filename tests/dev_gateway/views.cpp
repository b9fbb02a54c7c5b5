/*
 * Builds the JSON the gateway answers and pushes: people and own profiles, conversations as seen
 * by one viewer, messages, and compact event texts. Every message shape goes through one field
 * writer that hides content by case: a deleted message keeps an empty body and no attachments or
 * references, and a secret chat's message has a null body, its stored text as ciphertext and no
 * references or attachments. Referenced messages become small previews of at most 160 characters.
 */
#include "dev_gateway/views.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/json_write.h"

namespace kivra::dev_gateway {

namespace json = boost::json;

namespace {

// Empty text becomes JSON null rather than "".
json::value text_or_null(const std::string& text) { return text.empty() ? json::value(nullptr) : json::value(text); }

// Non-members get the participation "none".
std::string_view role_or_none(const Conversation& chat, AccountIndex viewer) {
  const Member* member = chat.member(viewer);
  return member == nullptr ? std::string_view("none") : std::string_view(member->role);
}

json::value reference_json(const Store& store, const MessageRef& ref) {
  const Conversation& chat = store.chats[ref.chat];
  // A sequence of 0 or past the last message gives null instead of a reference.
  if (ref.sequence == 0 || ref.sequence > chat.latest_sequence()) return nullptr;
  const Message& message = chat.at(ref.sequence);
  // Deleted and secret messages keep their identifiers in a reference but give an empty preview.
  const bool withheld = message.deleted || chat.type == ChatType::secret;
  return json::object{{"message_id", message.id},
                      {"chat_id", chat.id},
                      {"sequence", ref.sequence},
                      {"body_preview", withheld ? std::string() : std::string(first_characters(message.body, 160))}};
}

// Expects `chat` to be an element of store.chats and `message` one of its messages, since the
// chat's index is taken from its address.
void write_message_fields(json::object& out, const Store& store, const Conversation& chat, const Message& message,
                          std::uint32_t sequence) {
  const bool secret = chat.type == ChatType::secret;
  out["message_id"] = message.id;
  out["chat_id"] = chat.id;
  out["sender_user_id"] = store.accounts[message.sender].id;
  out["sequence"] = sequence;
  if (secret) {
    out["body"] = nullptr;
    out["ciphertext"] = message.deleted ? json::value(nullptr) : json::value(message.body);
  } else {
    out["body"] = message.deleted ? std::string() : message.body;
  }
  out["created_at"] = format_time(message.created_at);
  out["updated_at"] = format_time(message.updated_at);
  out["edit_version"] = message.edit_version;
  out["deleted"] = message.deleted;
  out["deleted_at"] = message.deleted ? json::value(format_time(message.deleted_at)) : json::value(nullptr);
  // References and attachments are written only for messages that are neither deleted nor secret;
  // root_post_id is written in every case.
  const bool plain = !message.deleted && !secret;
  out["reply_to"] = plain && message.reply_to != 0
                        ? reference_json(store, MessageRef{static_cast<ChatIndex>(&chat - store.chats.data()),
                                                           message.reply_to})
                        : json::value(nullptr);
  out["forwarded_from"] =
      plain && message.forwarded_from ? reference_json(store, *message.forwarded_from) : json::value(nullptr);
  out["root_post_id"] = message.root_post != 0 ? json::value(chat.at(message.root_post).id) : json::value(nullptr);
  json::array attachments;
  if (plain) {
    for (const auto& attachment : message.attachments) {
      attachments.push_back(json::object{{"media_id", attachment.asset_id},
                                         {"kind", attachment.kind},
                                         {"mime_type", attachment.mime_type},
                                         {"size_bytes", attachment.size_bytes},
                                         {"filename", text_or_null(attachment.filename)}});
    }
  }
  out["attachments"] = std::move(attachments);
}

// Derives the sequence from the message's position: the element at messages.data() + 4 is sequence
// 5.
std::uint32_t sequence_of(const Conversation& chat, const Message& message) {
  return static_cast<std::uint32_t>(&message - chat.messages.data()) + 1;
}

}  // namespace

std::string_view chat_type_name(ChatType type) {
  switch (type) {
    case ChatType::direct: return "direct";
    case ChatType::secret: return "secret";
    case ChatType::group: return "group";
    case ChatType::channel: return "channel";
  }
  // Reached only for a value outside the four named types.
  return "direct";
}

// Built from the identifier alone; person_json uses it only when the account has an avatar.
std::string avatar_path(const Account& account) { return "/v1/profiles/" + account.id + "/avatar"; }

json::object person_json(const Account& account) {
  return {{"user_id", account.id},
          {"display_name", account.display_name},
          {"nickname", text_or_null(account.nickname)},
          {"username", text_or_null(account.nickname)},
          {"status_text", text_or_null(account.status_text)},
          {"avatar_url", account.avatar ? json::value(avatar_path(account)) : json::value(nullptr)}};
}

// Adds the fields only the owner sees on top of the public person fields.
json::object own_profile_json(const Account& account) {
  auto profile = person_json(account);
  profile["email"] = account.email;
  profile["phone"] = text_or_null(account.phone);
  profile["theme"] = text_or_null(account.theme);
  profile["locale"] = text_or_null(account.locale);
  profile["created_at"] = format_time(account.created_at);
  return profile;
}

json::object conversation_json(const Store& store, const Conversation& chat, AccountIndex viewer) {
  const bool pair = chat.type == ChatType::direct || chat.type == ChatType::secret;
  const Member* own = chat.member(viewer);
  json::array memberships;
  for (const auto& member : chat.members) {
    // Channel subscribers are listed only when the subscriber is the viewer, yet member_count
    // below counts every member.
    if (chat.type == ChatType::channel && member.role == "subscriber" && member.account != viewer) continue;
    memberships.push_back(json::object{{"user_id", store.accounts[member.account].id}, {"role", member.role}});
  }
  return {{"chat_id", chat.id},
          {"type", chat_type_name(chat.type)},
          {"name", pair ? json::value(nullptr) : json::value(chat.name)},
          {"description", chat.description},
          {"owner_user_id", chat.owner == kNoAccount ? json::value(nullptr) : json::value(store.accounts[chat.owner].id)},
          {"participant_a_user_id", pair ? json::value(store.accounts[chat.members[0].account].id) : json::value(nullptr)},
          {"participant_b_user_id", pair ? json::value(store.accounts[chat.members[1].account].id) : json::value(nullptr)},
          {"avatar_asset_id", text_or_null(chat.avatar_asset_id)},
          {"latest_sequence", chat.latest_sequence()},
          {"read_sequence", own != nullptr ? own->read_seq : 0},
          {"unread_count", own != nullptr ? own->unread : 0},
          {"created_at", format_time(chat.created_at)},
          {"updated_at", format_time(chat.updated_at)},
          {"lifecycle_state", chat.closed ? "closed" : "active"},
          {"participation", role_or_none(chat, viewer)},
          {"member_count", chat.members.size()},
          {"memberships", std::move(memberships)}};
}

json::object message_json(const Store& store, const Conversation& chat, const Message& message) {
  json::object out;
  // Fifteen is the most fields the writer sets, counting ciphertext for secret chats; the event
  // below adds "type", hence 16.
  out.reserve(15);
  write_message_fields(out, store, chat, message, sequence_of(chat, message));
  return out;
}

std::string message_event_text(std::string_view type, const Store& store, const Conversation& chat,
                               const Message& message) {
  json::object event;
  event.reserve(16);
  event["type"] = type;
  write_message_fields(event, store, chat, message, sequence_of(chat, message));
  return serialize_compact(event);
}

std::string receipt_event_text(const Store& store, const Conversation& chat, const Member& member) {
  // Carries both positions of one member, so a receiver gets delivery and read progress together.
  return serialize_compact(json::object{{"type", "receipt.updated"},
                                        {"chat_id", chat.id},
                                        {"user_id", store.accounts[member.account].id},
                                        {"delivered_seq", member.delivered_seq},
                                        {"read_seq", member.read_seq}});
}

// Carries only the event type and the conversation's identifier.
std::string conversation_event_text(std::string_view type, const Conversation& chat) {
  return serialize_compact(json::object{{"type", type}, {"chat_id", chat.id}});
}

}  // namespace kivra::dev_gateway
