// Messages: history pages, the context of one message, search, sending with idempotency keys, replies
// and forwards, edits, deletions, channel posts and comments, and receipts.
//
//   GET    /v1/chats/:chat_id/messages                 200 {messages, next_before_sequence}: newest first,
//                                                      sequences below `before_sequence` (exclusive);
//                                                      `limit` 1..100 (50). 400 invalid_limit, invalid_cursor
//   GET    /v1/chats/:chat_id/messages/context         200 {messages}: ascending, `before` (20) messages
//                                                      before `around_sequence` and `after` (20) after it,
//                                                      both 0..100; 404 message_not_found beyond the last
//   GET    /v1/search/messages                         200 {hits: [{chat_id, message_id, sequence, snippet}],
//                                                      estimated_total_hits}: newest first, in one chat
//                                                      (`chat_id`) or every readable one; `limit` 1..50
//                                                      (20), `offset` 0..10000
//   POST   /v1/chats/:chat_id/messages                 201 the message; 200 the same message again for a
//                                                      repeated idempotency key
//   PATCH  /v1/chats/:chat_id/messages/:message_id     200 the message (its author only)
//   DELETE /v1/chats/:chat_id/messages/:message_id     200 the deleted message (author, or the owner or
//                                                      an admin of the conversation)
//   POST   /v1/channels/:channel_id/posts              201 the post (owner, admins, publishers)
//   POST   /v1/channels/:channel_id/posts/:message_id/comments
//                                                      201 the comment (any member) on a post
//   GET    /v1/receipts/chats/:chat_id/summary         200 {chat_id, participants: [{user_id,
//                                                      delivered_seq, read_seq}]}
//   POST   /v1/receipts/chats/:chat_id/delivered|read  200 {chat_id, user_id, delivered_seq, read_seq}
// A new message needs text, an attachment or a forward (400 empty_message); text is at most 12000
// characters (400 message_too_long); replies name a message of the same conversation (400 invalid_reply);
// forwards name a readable message (400 invalid_forward); attachments are up to 10 ready assets of the
// sender's of the stated kind (400 invalid_attachment, 409 asset_not_ready). Secret chats, which this
// service keeps read-only, answer 400 secret_chat_unavailable where the program refuses them too.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "base/safe_id.h"
#include "dev_gateway/route_kit.h"
#include "dev_gateway/views.h"

namespace kivra::dev_gateway {

namespace json = boost::json;

namespace {

// Measured in characters, not bytes, by read_text.
constexpr std::size_t kMaxBodyCharacters = 12'000;
constexpr std::size_t kMaxAttachments = 10;
// Snippet context limits, in characters: up to 40 before the match and 100 after it.
constexpr std::size_t kSnippetBefore = 40;
constexpr std::size_t kSnippetAfter = 100;

// The message `id` of the conversation, or nothing.
std::optional<std::uint32_t> message_in(const Store& store, ChatIndex chat, std::string_view id) {
  // Message ids are looked up store-wide. An id that belongs to a different conversation is
  // treated as not found.
  const auto found = store.message(id);
  if (!found || found->chat != chat) return std::nullopt;
  return found->sequence;
}

// Renders the message at `sequence` of the conversation through message_json.
HttpReply message_reply(unsigned status, const Store& store, ChatIndex chat, std::uint32_t sequence) {
  const Conversation& conversation = store.chats[chat];
  return json_reply(status, message_json(store, conversation, conversation.at(sequence)));
}

// Readability of the chat is checked before the query parameters, so an unreadable chat answers
// with its own error even when the parameters are bad.
HttpReply message_list(Call& call) {
  auto chat = readable_chat(call, call.param("chat_id"));
  if (!chat) return std::move(chat.error());
  auto limit = query_integer(call, "limit", 1, 100, 50, "invalid_limit");
  // The default cursor lies above any real sequence, so the first page starts at the latest
  // message.
  auto before = query_integer(call, "before_sequence", 1, INT64_MAX / 2, INT64_MAX / 2, "invalid_cursor");
  if (!limit) return std::move(limit.error());
  if (!before) return std::move(before.error());
  const Conversation& conversation = call.store.chats[*chat];
  // Starts one below the cursor. For example, with latest 120 and no cursor, the page is 120 down
  // to 71 and next_before_sequence is 71. The next page covers 70 to 21, and the last covers 20 to
  // 1 with a null cursor.
  std::int64_t sequence = std::min<std::int64_t>(*before - 1, conversation.latest_sequence());
  json::array messages;
  // Reserves min(limit, sequence) entries, clamped at 0 for an empty conversation or a cursor of
  // 1.
  messages.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(*limit, sequence))));
  std::int64_t lowest = 0;
  for (; sequence >= 1 && messages.size() < static_cast<std::size_t>(*limit); --sequence) {
    messages.push_back(message_json(call.store, conversation, conversation.at(static_cast<std::uint32_t>(sequence))));
    lowest = sequence;
  }
  // The cursor is null once the page has reached sequence 1, or when the page is empty.
  return json_reply(200, json::object{{"messages", std::move(messages)},
                                      {"next_before_sequence", lowest > 1 ? json::value(lowest) : json::value(nullptr)}});
}

HttpReply message_context(Call& call) {
  auto chat = readable_chat(call, call.param("chat_id"));
  if (!chat) return std::move(chat.error());
  // around_sequence is required. Its upper bound of INT64_MAX/2 keeps around + after from
  // overflowing.
  auto around = query_integer(call, "around_sequence", 1, INT64_MAX / 2, std::nullopt);
  auto before = query_integer(call, "before", 0, 100, 20);
  auto after = query_integer(call, "after", 0, 100, 20);
  if (!around) return std::move(around.error());
  if (!before) return std::move(before.error());
  if (!after) return std::move(after.error());
  const Conversation& conversation = call.store.chats[*chat];
  // Asking around a sequence beyond the latest answers 404. Otherwise the window is clamped to the
  // conversation.
  if (*around > conversation.latest_sequence()) return error_reply(404, "message_not_found");
  // For example, around 5 with before 20 and after 20 in a 30-message chat gives first 1 and last
  // 25, returned oldest first.
  const std::int64_t first = std::max<std::int64_t>(1, *around - *before);
  const std::int64_t last = std::min<std::int64_t>(conversation.latest_sequence(), *around + *after);
  json::array messages;
  for (std::int64_t sequence = first; sequence <= last; ++sequence) {
    messages.push_back(message_json(call.store, conversation, conversation.at(static_cast<std::uint32_t>(sequence))));
  }
  return json_reply(200, json::object{{"messages", std::move(messages)}});
}

// Text around the first match, cut at character boundaries, "…" where it was cut.
std::string snippet(std::string_view body, std::size_t at, std::size_t length) {
  std::size_t start = at;
  // Steps back byte by byte but counts only bytes that are not UTF-8 continuation bytes
  // (10xxxxxx). Start therefore stops on the first byte of a character, at most 40 characters
  // before the match.
  for (std::size_t taken = 0; start > 0 && taken < kSnippetBefore;) {
    --start;
    if ((static_cast<unsigned char>(body[start]) & 0xC0) != 0x80) ++taken;
  }
  // The matched text itself is always included in full. Only the context around it is trimmed.
  const std::string_view tail = body.substr(at + length);
  const std::string_view shown_tail = first_characters(tail, kSnippetAfter);
  std::string text;
  if (start > 0) text += "…";
  text.append(body.substr(start, at + length - start));
  text.append(shown_tail);
  // An ellipsis is added only on a side where text was actually dropped.
  if (shown_tail.size() < tail.size()) text += "…";
  return text;
}

HttpReply message_search(Call& call) {
  // Limit and offset are validated before the query text, so bad paging wins over a bad query.
  auto limit = query_integer(call, "limit", 1, 50, 20, "invalid_limit");
  auto offset = query_integer(call, "offset", 0, 10'000, 0, "invalid_offset");
  if (!limit) return std::move(limit.error());
  if (!offset) return std::move(offset.error());
  const std::string* query = call.query_value("q");
  const std::string wanted = query != nullptr ? std::string(trim(*query)) : std::string();
  // The trimmed query must be 1 to 254 characters long with no control characters.
  if (wanted.empty() || characters(wanted) > 254 || has_control(wanted)) return error_reply(400, "invalid_query");
  std::vector<ChatIndex> scope;
  // With chat_id, the search covers that one chat after the secret, id-format and readability
  // checks. Without it, the search covers every chat listed on the caller's account.
  if (const std::string* chat_id = call.query_value("chat_id")) {
    if (names_secret_chat(*chat_id)) return error_reply(400, "secret_chat_unavailable");
    if (!is_safe_id(*chat_id)) return error_reply(400, "invalid_query");
    auto chat = readable_chat(call, *chat_id);
    if (!chat) return std::move(chat.error());
    scope.push_back(*chat);
  } else {
    for (const auto& listed : call.account().chats) scope.push_back(*call.store.chat_index(listed.chat_id));
  }
  // The query and every message body pass through the same folding, so matching is done on folded
  // text.
  const std::string folded = fold_for_search(wanted);
  struct Hit {
    Millis at;
    MessageRef ref;
    std::size_t offset;
  };
  std::vector<Hit> hits;
  for (const ChatIndex index : scope) {
    const Conversation& chat = call.store.chats[index];
    // Secret chats never contribute hits, even when they appear among the account's chats.
    if (chat.type == ChatType::secret) continue;
    for (std::uint32_t sequence = chat.latest_sequence(); sequence >= 1; --sequence) {
      const Message& message = chat.at(sequence);
      if (message.deleted) continue;
      const auto found = fold_for_search(message.body).find(folded);
      // Only the first match in each message is recorded. Deleted messages are skipped.
      if (found != std::string::npos) hits.push_back(Hit{message.created_at, MessageRef{index, sequence}, found});
    }
  }
  // Newest first by creation time. The sort is stable, so ties keep scan order: chat order, then
  // descending sequence.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.at > b.at; });
  json::array page;
  // An offset beyond the last hit yields an empty page.
  for (std::size_t i = static_cast<std::size_t>(*offset); i < hits.size() && page.size() < static_cast<std::size_t>(*limit);
       ++i) {
    const Conversation& chat = call.store.chats[hits[i].ref.chat];
    const Message& message = chat.at(hits[i].ref.sequence);
    page.push_back(json::object{{"chat_id", chat.id},
                                {"message_id", message.id},
                                {"sequence", hits[i].ref.sequence},
                                {"snippet", snippet(message.body, hits[i].offset, wanted.size())}});
  }
  // estimated_total_hits counts every match found, not just the page.
  return json_reply(200, json::object{{"hits", std::move(page)}, {"estimated_total_hits", hits.size()}});
}

// The text of a new or edited message.
Checked<std::string> read_text(Call& call, bool required) {
  // When `required` is false, an absent body becomes empty text. When it is true, an absent body
  // answers invalid_request.
  auto body = optional_text(call, "body");
  if (!body) return std::unexpected(std::move(body.error()));
  if (!*body && required) return refuse(400, "invalid_request");
  std::string text = body->value_or(std::string());
  if (characters(text) > kMaxBodyCharacters) return refuse(400, "message_too_long");
  return text;
}

// An absent or null attachments member means none. A single bad entry refuses the whole list.
Checked<std::vector<Attachment>> read_attachments(Call& call) {
  std::vector<Attachment> attachments;
  const auto* value = call.member("attachments");
  if (value == nullptr || value->is_null()) return attachments;
  if (!value->is_array() || value->as_array().size() > kMaxAttachments) return refuse(400, "invalid_attachment");
  for (const auto& element : value->as_array()) {
    const auto* entry = element.if_object();
    const auto* media_id = entry != nullptr ? entry->if_contains("media_id") : nullptr;
    const auto* kind = entry != nullptr ? entry->if_contains("kind") : nullptr;
    if (media_id == nullptr || !media_id->is_string() || kind == nullptr || !kind->is_string()) {
      return refuse(400, "invalid_attachment");
    }
    const auto asset = call.store.assets.find(media_id->as_string());
    // The asset must exist, belong to the caller, not have failed, and match the stated kind. Any
    // other asset, including one of another account, answers 400.
    if (asset == call.store.assets.end() || asset->second.owner != call.caller || asset->second.failed ||
        asset->second.kind != kind->as_string()) {
      return refuse(400, "invalid_attachment");
    }
    // A still-processing asset gets 409 rather than 400, so the client can retry later.
    if (asset->second.ready_at > call.now) return refuse(409, "asset_not_ready");
    const Asset& found = asset->second;
    // The attachment records the asset's size, or 0 when it holds no bytes.
    attachments.push_back(Attachment{found.id, found.kind, found.mime_type, found.bytes ? found.bytes->size() : 0,
                                     found.filename});
  }
  return attachments;
}

// The idempotency key of a new message, when it has a usable one.
Checked<std::string> read_key(Call& call) {
  auto key = optional_text(call, "idempotency_key", "invalid_idempotency_key");
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::string();
  // The length limit is in bytes, not characters. An empty string given explicitly is refused,
  // unlike an absent key.
  if (key->value().empty() || key->value().size() > 128 || has_control(**key)) {
    return refuse(400, "invalid_idempotency_key");
  }
  return std::move(**key);
}

// Adds a message with the body's text, key and attachments (and what `extra` fills in) unless the key
// was used before; answers the message.
template <typename Extra>
HttpReply add_message(Call& call, ChatIndex chat, Extra extra) {
  // The key is read and checked before anything else in the body.
  auto key = read_key(call);
  if (!key) return std::move(key.error());
  const Conversation& conversation = call.store.chats[chat];
  if (!key->empty()) {
    // Keys are scoped to the sending account and the conversation, so the same key can be reused
    // in another chat.
    const auto slot = Store::idempotency_slot(call.account().id, conversation.id, *key);
    if (const auto sent = call.store.sent_by_key.find(slot); sent != call.store.sent_by_key.end()) {
      // A repeated key answers the earlier message with 200 and ignores the rest of the body, even
      // if it differs.
      return message_reply(200, call.store, sent->second.chat, sent->second.sequence);
    }
  }
  NewMessage message;
  message.idempotency_key = std::move(*key);
  auto text = read_text(call, false);
  if (!text) return std::move(text.error());
  message.body = std::move(*text);
  auto attachments = read_attachments(call);
  if (!attachments) return std::move(attachments.error());
  message.attachments = std::move(*attachments);
  // `extra` runs after text and attachments are read, so a forward can see that no attachments
  // were given and copy the source's. Its refusal ends the request.
  if (auto refused = extra(message)) return std::move(*refused);
  // Emptiness is checked after `extra`, because a forward alone is enough content.
  if (trim(message.body).empty() && message.attachments.empty() && !message.forwarded_from) {
    return error_reply(400, "empty_message");
  }
  const MessageRef added = append_message(call.store, chat, call.caller, std::move(message), call.now, call.effects);
  return message_reply(201, call.store, added.chat, added.sequence);
}

// Refuses writing where the caller may not: a closed conversation 409, anything else 403.
std::optional<HttpReply> refuse_writing(const Conversation& chat, bool allowed) {
  // A closed conversation answers 409 only when writing is not allowed. Otherwise a denial is 403.
  if (allowed) return std::nullopt;
  if (chat.closed) return error_reply(409, "conversation_closed");
  return error_reply(403, "forbidden");
}

// Body members that only secret-chat messages would carry.
constexpr std::string_view kSecretKeys[] = {"ciphertext", "ratchet_session_id", "ratchet_counter",
                                            "previous_chain_length"};

HttpReply message_send(Call& call) {
  // The secret-chat check runs on the raw id, before the chat is looked up.
  if (names_secret_chat(call.param("chat_id"))) return error_reply(400, "secret_chat_unavailable");
  auto chat = readable_chat(call, call.param("chat_id"));
  if (!chat) return std::move(chat.error());
  const Conversation& conversation = call.store.chats[*chat];
  // Channels take posts only through the channel routes.
  if (conversation.type == ChatType::channel) return error_reply(400, "channel_requires_post");
  if (auto refused = refuse_writing(conversation, can_post(conversation, call.caller))) return std::move(*refused);
  // Any secret-chat member present in the body refuses the send, whatever its value.
  for (const auto key : kSecretKeys) {
    if (call.member(key) != nullptr) return error_reply(400, "secret_chat_unavailable");
  }
  return add_message(call, *chat, [&](NewMessage& message) -> std::optional<HttpReply> {
    auto reply_to = optional_text(call, "reply_to_message_id", "invalid_reply");
    if (!reply_to) return std::move(reply_to.error());
    if (*reply_to) {
      const auto sequence = message_in(call.store, *chat, **reply_to);
      // The reply target must be a live message of this same conversation.
      if (!sequence || conversation.at(*sequence).deleted) return error_reply(400, "invalid_reply");
      message.reply_to = *sequence;
    }
    auto from_chat = optional_text(call, "forward_from_chat_id", "invalid_forward");
    auto from_message = optional_text(call, "forward_from_message_id", "invalid_forward");
    if (!from_chat) return std::move(from_chat.error());
    if (!from_message) return std::move(from_message.error());
    // A forward needs both the chat id and the message id, or neither.
    if (from_chat->has_value() != from_message->has_value()) return error_reply(400, "invalid_forward");
    if (*from_chat) {
      const auto source = call.store.chat_index(**from_chat);
      const auto sequence = source ? message_in(call.store, *source, **from_message) : std::nullopt;
      // The source must be readable by the caller, not secret, and the message must not be
      // deleted.
      if (!sequence || !can_read(call.store.chats[*source], call.caller) ||
          call.store.chats[*source].type == ChatType::secret || call.store.chats[*source].at(*sequence).deleted) {
        return error_reply(400, "invalid_forward");
      }
      message.forwarded_from = MessageRef{*source, *sequence};
      // The forwarded attachments travel along unless the sender attached others.
      if (message.attachments.empty()) message.attachments = call.store.chats[*source].at(*sequence).attachments;
    }
    return std::nullopt;
  });
}

// No posting permission is checked here. Only authorship, deletion and closure gate an edit, in
// that order.
HttpReply message_edit(Call& call) {
  if (names_secret_chat(call.param("chat_id"))) return error_reply(400, "secret_chat_unavailable");
  auto chat = readable_chat(call, call.param("chat_id"));
  if (!chat) return std::move(chat.error());
  const auto sequence = message_in(call.store, *chat, call.param("message_id"));
  if (!sequence) return error_reply(404, "message_not_found");
  const Conversation& conversation = call.store.chats[*chat];
  const Message& message = conversation.at(*sequence);
  if (message.sender != call.caller) return error_reply(403, "forbidden");
  if (message.deleted) return error_reply(409, "message_deleted");
  if (conversation.closed) return error_reply(409, "conversation_closed");
  auto text = read_text(call, true);
  if (!text) return std::move(text.error());
  // Text may become blank only when the message has attachments.
  if (trim(*text).empty() && message.attachments.empty()) return error_reply(400, "empty_message");
  // Unchanged text skips edit_message entirely, so no effects are produced. The message is still
  // returned.
  if (*text != message.body) edit_message(call.store, *chat, *sequence, std::move(*text), call.now, call.effects);
  return message_reply(200, call.store, *chat, *sequence);
}

// A sender may delete their own message. The conversation owner or an admin may delete anyone's.
HttpReply message_delete(Call& call) {
  auto chat = readable_chat(call, call.param("chat_id"));
  if (!chat) return std::move(chat.error());
  const auto sequence = message_in(call.store, *chat, call.param("message_id"));
  if (!sequence) return error_reply(404, "message_not_found");
  const Conversation& conversation = call.store.chats[*chat];
  const Member* own = conversation.member(call.caller);
  // Moderation rights come from ownership or an "admin" member role.
  const bool moderates = is_owner(conversation, call.caller) || (own != nullptr && own->role == "admin");
  if (conversation.at(*sequence).sender != call.caller && !moderates) return error_reply(403, "forbidden");
  delete_message(call.store, *chat, *sequence, call.now, call.effects);
  return message_reply(200, call.store, *chat, *sequence);
}

// The channel of the path, readable by the caller.
Checked<ChatIndex> readable_channel(Call& call) {
  // A chat that exists but is not a channel answers 404 here, before readability is checked.
  const auto index = call.store.chat_index(call.param("channel_id"));
  if (!index || call.store.chats[*index].type != ChatType::channel) return refuse(404, "conversation_not_found");
  return readable_chat(call, call.param("channel_id"));
}

HttpReply channel_post(Call& call) {
  auto chat = readable_channel(call);
  if (!chat) return std::move(chat.error());
  const Conversation& channel = call.store.chats[*chat];
  if (auto refused = refuse_writing(channel, can_post(channel, call.caller))) return std::move(*refused);
  // Posts add nothing beyond the common fields.
  return add_message(call, *chat, [](NewMessage&) -> std::optional<HttpReply> { return std::nullopt; });
}

HttpReply channel_comment(Call& call) {
  auto chat = readable_channel(call);
  if (!chat) return std::move(chat.error());
  const Conversation& channel = call.store.chats[*chat];
  const auto post = message_in(call.store, *chat, call.param("message_id"));
  // Only a live top-level post (root_post 0) can take comments. A comment or a deleted post
  // answers 404.
  if (!post || channel.at(*post).root_post != 0 || channel.at(*post).deleted) {
    return error_reply(404, "message_not_found");
  }
  // Commenting uses can_comment rather than can_post. It is checked only after the post is found.
  if (auto refused = refuse_writing(channel, can_comment(channel, call.caller))) return std::move(*refused);
  // The post's sequence is captured by value and set as the new message's root_post.
  return add_message(call, *chat, [post = *post](NewMessage& message) -> std::optional<HttpReply> {
    message.root_post = post;
    return std::nullopt;
  });
}

// Lists one entry per conversation member, in member order.
HttpReply receipts_summary(Call& call) {
  auto chat = readable_chat(call, call.param("chat_id"));
  if (!chat) return std::move(chat.error());
  const Conversation& conversation = call.store.chats[*chat];
  json::array participants;
  for (const auto& member : conversation.members) {
    participants.push_back(json::object{{"user_id", call.store.accounts[member.account].id},
                                        {"delivered_seq", member.delivered_seq},
                                        {"read_seq", member.read_seq}});
  }
  return json_reply(200, json::object{{"chat_id", conversation.id}, {"participants", std::move(participants)}});
}

HttpReply receipt(Call& call, bool read) {
  auto chat = readable_chat(call, call.param("chat_id"));
  if (!chat) return std::move(chat.error());
  const Conversation& conversation = call.store.chats[*chat];
  // The sequence must lie between 0 and the conversation's latest sequence.
  auto sequence = integer_member(call, "sequence", 0, conversation.latest_sequence(), std::nullopt, "invalid_sequence");
  if (!sequence) return std::move(sequence.error());
  // A delivered receipt passes the sequence as delivered and 0 as read. A read receipt passes it
  // as both.
  raise_receipt(call.store, *chat, call.caller, *sequence, read ? *sequence : 0, call.effects);
  // The reply reads the member's positions after raise_receipt has run.
  const Member& own = *conversation.member(call.caller);
  return json_reply(200, json::object{{"chat_id", conversation.id},
                                      {"user_id", call.account().id},
                                      {"delivered_seq", own.delivered_seq},
                                      {"read_seq", own.read_seq}});
}

// Marks delivery only.
HttpReply receipt_receive(Call& call) { return receipt(call, false); }
// Marks both delivery and reading up to the given sequence.
HttpReply receipt_read(Call& call) { return receipt(call, true); }

constexpr std::string_view kListQuery[] = {"before_sequence", "limit"};
constexpr std::string_view kContextQuery[] = {"around_sequence", "before", "after"};
constexpr std::string_view kSearchQuery[] = {"q", "chat_id", "limit", "offset"};
// Lists the four secret-chat members alongside the rest. message_send refuses a body carrying any
// of them.
constexpr std::string_view kSendBody[] = {"body",
                                          "idempotency_key",
                                          "reply_to_message_id",
                                          "forward_from_chat_id",
                                          "forward_from_message_id",
                                          "ciphertext",
                                          "ratchet_session_id",
                                          "ratchet_counter",
                                          "previous_chain_length",
                                          "attachments"};
// An edit accepts only new text.
constexpr std::string_view kEditBody[] = {"body"};
// Posts and comments share this body. Replies and forwards are not accepted on them.
constexpr std::string_view kPostBody[] = {"body", "idempotency_key", "attachments"};
// Both receipt routes read only `sequence`.
constexpr std::string_view kReceiptBody[] = {"sequence"};

constexpr Access kBearer = Access::bearer;
// Every message route needs a bearer token. Only DELETE and the GET routes take no body.
constexpr Route kRoutes[] = {
    {"GET", "/v1/chats/:chat_id/messages", kBearer, BodyKind::none, kListQuery, {}, message_list},
    {"GET", "/v1/chats/:chat_id/messages/context", kBearer, BodyKind::none, kContextQuery, {}, message_context},
    {"GET", "/v1/search/messages", kBearer, BodyKind::none, kSearchQuery, {}, message_search},
    {"POST", "/v1/chats/:chat_id/messages", kBearer, BodyKind::json, {}, kSendBody, message_send},
    {"PATCH", "/v1/chats/:chat_id/messages/:message_id", kBearer, BodyKind::json, {}, kEditBody, message_edit},
    {"DELETE", "/v1/chats/:chat_id/messages/:message_id", kBearer, BodyKind::none, {}, {}, message_delete},
    {"POST", "/v1/channels/:channel_id/posts", kBearer, BodyKind::json, {}, kPostBody, channel_post},
    {"POST", "/v1/channels/:channel_id/posts/:message_id/comments", kBearer, BodyKind::json, {}, kPostBody,
     channel_comment},
    {"GET", "/v1/receipts/chats/:chat_id/summary", kBearer, BodyKind::none, {}, {}, receipts_summary},
    {"POST", "/v1/receipts/chats/:chat_id/delivered", kBearer, BodyKind::json, {}, kReceiptBody, receipt_receive},
    {"POST", "/v1/receipts/chats/:chat_id/read", kBearer, BodyKind::json, {}, kReceiptBody, receipt_read},
};

}  // namespace

// Exposes the static route table without copying it.
std::span<const Route> message_routes() { return kRoutes; }

}  // namespace kivra::dev_gateway
