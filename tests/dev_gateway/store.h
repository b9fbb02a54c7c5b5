// The development gateway's state: accounts with their sessions and tokens, contacts, conversations with
// their members and numbered messages, uploads and media assets. Plain records in memory, nothing else.
//
// Shapes chosen for size and paging speed (the gateway holds 10 000 conversations and 1 000 000 messages
// well under 1 GB and pages them as fast as a few dozen):
// - a conversation keeps its messages in one vector, message n at index n - 1, so a page before a given
//   sequence is found without a search; deleted messages stay as tombstones;
// - each account keeps its listed conversations in one ordered set, newest creation first and, at equal
//   times, by identifier ascending (the order the page relies on), so a page after a cursor is a
//   lower_bound away;
// - references between records are indexes, and identifiers are short enough for the string's inline
//   buffer.
//
// Owner: the `Service`, whose lock guards everything here. Nothing in this file locks.
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dev_gateway/text.h"

namespace kivra::dev_gateway {

using AccountIndex = std::uint32_t;
using ChatIndex = std::uint32_t;
inline constexpr AccountIndex kNoAccount = UINT32_MAX;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
template <typename Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

// ---- accounts, sessions, tokens ----------------------------------------------------------------------

// Where a conversation stands in an account's list.
struct ListKey {
  Millis created_at = 0;
  std::string chat_id;
};
// Newest first; at equal times, identifiers in ascending byte order.
struct ListOrder {
  using is_transparent = void;
  bool operator()(const ListKey& a, const ListKey& b) const {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.chat_id < b.chat_id;
  }
};

struct Image {
  std::string content_type;
  std::shared_ptr<const std::string> bytes;
};

struct Account {
  std::string id;
  std::string email;
  std::string phone;  // canonical form, or empty
  std::string salt;
  std::string password_hash;
  std::string display_name;
  std::string nickname;
  std::string status_text;
  std::string theme;   // "", "light" or "dark"
  std::string locale;  // "", "ru" or "en"
  Millis created_at = 0;
  bool discoverable_by_email = false;
  bool discoverable_by_phone = false;
  bool answers_automatically = false;  // the reply generator answers messages sent to it in direct chats
  std::optional<Image> avatar;
  std::vector<AccountIndex> contacts;          // in the order added
  std::set<ListKey, ListOrder> chats;          // conversations in the account's list
};

struct PendingRegistration {
  std::string email;
  std::string phone;
  std::string salt;
  std::string password_hash;
  std::string display_name;
  std::string flow;
  Millis expires_at = 0;
  Millis resend_at = 0;
  unsigned failed_attempts = 0;
};

struct Session {
  AccountIndex account = kNoAccount;
};

struct IssuedToken {
  std::string session_id;
  std::int64_t expires_at = 0;  // seconds since 1970
  bool used = false;            // a rotated refresh token; presenting it again ends the session
};

struct ResetLink {
  AccountIndex account = kNoAccount;
  Millis expires_at = 0;
};

// ---- conversations and messages ------------------------------------------------------------------

enum class ChatType { direct, secret, group, channel };

struct Member {
  AccountIndex account = kNoAccount;
  std::string role;  // "member", "admin" (groups); "owner", "publisher", "subscriber" (channels)
  std::int64_t delivered_seq = 0;
  std::int64_t read_seq = 0;
  std::int64_t unread = 0;  // messages after read_seq from others, not deleted
  bool hidden = false;      // a direct chat this member hid; shown again by the next message
};

struct Attachment {
  std::string asset_id;
  std::string kind;  // "photo", "video", "voice" or "file"
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::string filename;
};

// A message somewhere: its conversation and sequence.
struct MessageRef {
  ChatIndex chat = 0;
  std::uint32_t sequence = 0;
};

struct Message {
  std::string id;
  std::string body;
  AccountIndex sender = kNoAccount;
  std::uint32_t edit_version = 0;
  std::uint32_t reply_to = 0;   // sequence in the same conversation, 0 for none
  std::uint32_t root_post = 0;  // the channel post a comment belongs to, 0 for none
  bool deleted = false;
  Millis created_at = 0;
  Millis updated_at = 0;
  Millis deleted_at = 0;
  std::optional<MessageRef> forwarded_from;
  std::vector<Attachment> attachments;
};

struct Conversation {
  std::string id;
  ChatType type = ChatType::direct;
  std::string name;
  std::string description;
  std::string avatar_asset_id;
  AccountIndex owner = kNoAccount;  // groups and channels
  Millis created_at = 0;
  Millis updated_at = 0;
  bool closed = false;
  bool removed = false;
  std::vector<Member> members;  // a direct or secret chat: exactly its two participants, in order
  std::vector<Message> messages;

  [[nodiscard]] Member* member(AccountIndex account);
  [[nodiscard]] const Member* member(AccountIndex account) const;
  [[nodiscard]] std::uint32_t latest_sequence() const { return static_cast<std::uint32_t>(messages.size()); }
  [[nodiscard]] Message& at(std::uint32_t sequence) { return messages[sequence - 1]; }
  [[nodiscard]] const Message& at(std::uint32_t sequence) const { return messages[sequence - 1]; }
};

// ---- media ------------------------------------------------------------------------------------------

enum class UploadState { pending, uploaded, finalized };

struct Upload {
  std::string id;
  AccountIndex owner = kNoAccount;
  std::string kind;
  std::string filename;
  std::uint64_t declared_size = 0;
  UploadState state = UploadState::pending;
  std::string content_type;
  std::shared_ptr<const std::string> bytes;
  std::string asset_id;  // once finalized
};

struct Asset {
  std::string id;
  AccountIndex owner = kNoAccount;
  std::string kind;
  std::string mime_type;
  std::string filename;
  boost::json::object metadata;
  std::shared_ptr<const std::string> bytes;
  Millis created_at = 0;
  Millis ready_at = 0;  // "processing" before this time, "ready" from it
  bool failed = false;
  std::set<ChatIndex> conversations;  // conversations where a message carries it
};

// ---- the store ------------------------------------------------------------------------------------

struct Store {
  std::vector<Account> accounts;
  StringMap<AccountIndex> account_by_id;
  StringMap<AccountIndex> account_by_email;  // lower-case address
  StringMap<PendingRegistration> pending;    // by lower-case address
  StringMap<Session> sessions;
  StringMap<IssuedToken> access_tokens;
  StringMap<IssuedToken> refresh_tokens;
  StringMap<ResetLink> reset_links;

  std::vector<Conversation> chats;
  StringMap<ChatIndex> chat_by_id;
  std::map<std::pair<AccountIndex, AccountIndex>, ChatIndex> direct_by_pair;  // smaller index first
  StringMap<MessageRef> message_by_id;
  StringMap<MessageRef> sent_by_key;  // sender, conversation and idempotency key

  StringMap<Upload> uploads;
  StringMap<Asset> assets;

  std::uint64_t next_serial = 1;  // for the identifiers the service makes

  // "<prefix>" and 11 hexadecimal digits of a fresh serial number.
  [[nodiscard]] std::string new_id(std::string_view prefix);

  [[nodiscard]] Account* account(std::string_view id);
  [[nodiscard]] std::optional<AccountIndex> account_index(std::string_view id) const;
  [[nodiscard]] Account* account_by_address(std::string_view email);
  AccountIndex add_account(Account account);

  [[nodiscard]] Conversation* chat(std::string_view id);
  [[nodiscard]] std::optional<ChatIndex> chat_index(std::string_view id) const;
  // Adds the conversation and lists it for every member (hidden members aside).
  ChatIndex add_chat(Conversation chat);
  void list_chat(AccountIndex account, const Conversation& chat);
  void unlist_chat(AccountIndex account, const Conversation& chat);

  [[nodiscard]] std::optional<MessageRef> message(std::string_view id) const;
  [[nodiscard]] static std::string idempotency_slot(std::string_view sender, std::string_view chat, std::string_view key);
};

}  // namespace kivra::dev_gateway
