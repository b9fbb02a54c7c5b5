// The JSON the service writes for its records: people, the own profile, conversations as one account
// sees them, messages and the realtime events. Keys are written in the order listed here.
//
// person        user_id, display_name, nickname, username, status_text, avatar_url
// own profile   the person, then email, phone, theme, locale, created_at
// conversation  chat_id, type, name, description, owner_user_id, participant_a_user_id,
//               participant_b_user_id, avatar_asset_id, latest_sequence, read_sequence, unread_count,
//               created_at, updated_at, lifecycle_state ("active" or "closed"), participation (the
//               viewer's role, "none" when not a member), member_count, memberships [{user_id, role}]
//               (in a channel only the owner, admins, publishers and the viewer)
// message       message_id, chat_id, sender_user_id, sequence, body, created_at, updated_at,
//               edit_version, deleted, deleted_at (null unless deleted), reply_to, forwarded_from
//               ({message_id, chat_id, sequence, body_preview} or null), root_post_id, attachments
//               [{media_id, kind, mime_type, size_bytes, filename}]; in a secret chat body is null and
//               ciphertext holds the sealed text; a deleted message has an empty body and no references
//               or attachments
// events        {type, ...message} for "message.created", "message.updated", "message.deleted";
//               {type, chat_id, user_id, delivered_seq, read_seq} for "receipt.updated";
//               {type, chat_id} for "conversation.closed" and "conversation.removed"
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

#include "dev_gateway/store.h"

namespace kivra::dev_gateway {

[[nodiscard]] std::string_view chat_type_name(ChatType type);
[[nodiscard]] std::string avatar_path(const Account& account);

[[nodiscard]] boost::json::object person_json(const Account& account);
[[nodiscard]] boost::json::object own_profile_json(const Account& account);
[[nodiscard]] boost::json::object conversation_json(const Store& store, const Conversation& chat, AccountIndex viewer);
[[nodiscard]] boost::json::object message_json(const Store& store, const Conversation& chat, const Message& message);

[[nodiscard]] std::string message_event_text(std::string_view type, const Store& store, const Conversation& chat,
                                             const Message& message);
[[nodiscard]] std::string receipt_event_text(const Store& store, const Conversation& chat, const Member& member);
[[nodiscard]] std::string conversation_event_text(std::string_view type, const Conversation& chat);

}  // namespace kivra::dev_gateway
