/*
 * Applies the conversation rules to the in-memory Store: who may read, post, comment or act as
 * owner, and the changes of appending, editing, deleting, raising receipts, closing, removing,
 * hiding and joining. Each change updates the Store's chats, members and indexes directly. When
 * the caller's Effects collects events, it also adds an Event holding shared JSON text and the ids
 * of the accounts to receive it. Appending can add ReplyJobs, which the caller answers later.
 */
#include "dev_gateway/messaging.h"

#include <algorithm>
#include <memory>

#include "dev_gateway/views.h"

namespace kivra::dev_gateway {

namespace {

// Ids follow the chat's member order; these are the recipients of chat-wide events.
std::vector<std::string> member_ids(const Store& store, const Conversation& chat) {
  std::vector<std::string> ids;
  ids.reserve(chat.members.size());
  for (const auto& member : chat.members) ids.push_back(store.accounts[member.account].id);
  return ids;
}

void publish(Effects& effects, std::string text, std::vector<std::string> accounts) {
  // Nothing is queued when collection is off or nobody would receive it; the text is held once in
  // a shared pointer for all recipients.
  if (!effects.collect_events || accounts.empty()) return;
  effects.events.push_back(Event{std::make_shared<const std::string>(std::move(text)), std::move(accounts)});
}

void publish_message(Store& store, std::string_view type, ChatIndex index, std::uint32_t sequence, Effects& effects) {
  // Returns before rendering the message, so callers that do not collect events pay nothing for
  // the text.
  if (!effects.collect_events) return;
  const Conversation& chat = store.chats[index];
  publish(effects, message_event_text(type, store, chat, chat.at(sequence)), member_ids(store, chat));
}

bool counts_as_unread(const Message& message, AccountIndex reader) {
  // Deleted messages and one's own messages never count as unread; both the delete and receipt
  // paths use this rule.
  return !message.deleted && message.sender != reader;
}

}  // namespace

bool can_read(const Conversation& chat, AccountIndex account) {
  return !chat.removed && chat.member(account) != nullptr;
}

bool can_post(const Conversation& chat, AccountIndex account) {
  // Secret chats refuse posts from every member through this check.
  if (chat.removed || chat.closed || chat.type == ChatType::secret) return false;
  const Member* member = chat.member(account);
  if (member == nullptr) return false;
  // In chats other than channels any member may post; in channels only the listed roles may.
  if (chat.type != ChatType::channel) return true;
  return member->role == "owner" || member->role == "admin" || member->role == "publisher";
}

bool can_comment(const Conversation& chat, AccountIndex account) {
  return chat.type == ChatType::channel && !chat.removed && !chat.closed && chat.member(account) != nullptr;
}

bool is_owner(const Conversation& chat, AccountIndex account) {
  // The kNoAccount test keeps a chat without an owner from matching a caller passing kNoAccount.
  return !chat.removed && chat.owner == account && account != kNoAccount;
}

MessageRef append_message(Store& store, ChatIndex index, AccountIndex sender, NewMessage input, Millis now,
                          Effects& effects) {
  Conversation& chat = store.chats[index];
  Message message;
  message.id = store.new_id("msg_");
  message.body = std::move(input.body);
  message.sender = sender;
  message.reply_to = input.reply_to;
  message.root_post = input.root_post;
  message.forwarded_from = input.forwarded_from;
  message.attachments = std::move(input.attachments);
  message.created_at = now;
  message.updated_at = now;
  for (const auto& attachment : message.attachments) {
    // Known assets record the conversation they now appear in; unknown asset ids are ignored.
    if (auto asset = store.assets.find(attachment.asset_id); asset != store.assets.end()) {
      asset->second.conversations.insert(index);
    }
  }
  chat.messages.push_back(std::move(message));
  // The sequence is read after push_back, so it is the new message's own.
  const MessageRef ref{index, chat.latest_sequence()};
  const Message& added = chat.messages.back();
  store.message_by_id.emplace(added.id, ref);
  if (!input.idempotency_key.empty()) {
    // The slot combines sender id, chat id and key, so the same key from another sender or in
    // another chat does not collide.
    store.sent_by_key.emplace(Store::idempotency_slot(store.accounts[sender].id, chat.id, input.idempotency_key), ref);
  }
  // max keeps updated_at from moving back when `now` is older.
  chat.updated_at = std::max(chat.updated_at, now);
  for (auto& member : chat.members) {
    if (member.account == sender) {
      // One's own message counts as seen.
      member.delivered_seq = member.read_seq = ref.sequence;
      member.unread = 0;
    } else {
      // Every other member gains one unread, whether or not they had hidden the chat.
      ++member.unread;
    }
    // A new message shows a hidden chat again in that member's list.
    if (member.hidden) {
      member.hidden = false;
      store.list_chat(member.account, chat);
    }
  }
  publish_message(store, "message.created", index, ref.sequence, effects);
  // Automatic answers go to people only, so two answering accounts never talk to each other forever.
  if (chat.type == ChatType::direct && !store.accounts[sender].answers_automatically) {
    for (const auto& member : chat.members) {
      // One ReplyJob per automatically answering member other than the sender.
      if (member.account != sender && store.accounts[member.account].answers_automatically) {
        effects.replies.push_back(ReplyJob{chat.id, added.id});
      }
    }
  }
  return ref;
}

void edit_message(Store& store, ChatIndex index, std::uint32_t sequence, std::string body, Millis now,
                  Effects& effects) {
  Message& message = store.chats[index].at(sequence);
  message.body = std::move(body);
  message.edit_version += 1;
  // updated_at always increases, even within the same millisecond: with updated_at 1000 and now
  // 1000 it becomes 1001.
  message.updated_at = std::max(now, message.updated_at + 1);
  publish_message(store, "message.updated", index, sequence, effects);
}

void delete_message(Store& store, ChatIndex index, std::uint32_t sequence, Millis now, Effects& effects) {
  Conversation& chat = store.chats[index];
  Message& message = chat.at(sequence);
  // Deleting twice does nothing and publishes no second event.
  if (message.deleted) return;
  for (auto& member : chat.members) {
    // This runs before `deleted` is set, because counts_as_unread ignores deleted messages. Only
    // members whose read_seq is below this message lose one unread.
    if (counts_as_unread(message, member.account) && sequence > member.read_seq && member.unread > 0) --member.unread;
  }
  message.deleted = true;
  message.deleted_at = now;
  message.updated_at = std::max(now, message.updated_at + 1);
  // The content is cleared but the message keeps its slot, so later sequences stay valid.
  message.body.clear();
  message.attachments.clear();
  message.reply_to = 0;
  message.forwarded_from.reset();
  publish_message(store, "message.deleted", index, sequence, effects);
}

bool raise_receipt(Store& store, ChatIndex index, AccountIndex account, std::int64_t delivered, std::int64_t read,
                   Effects& effects) {
  Conversation& chat = store.chats[index];
  Member* member = chat.member(account);
  if (member == nullptr) return false;
  // Receipts only rise, and delivered is never below read. With read_seq 3, delivered 3 and a call
  // with read 5, delivered 0, both become 5.
  const std::int64_t new_read = std::max(member->read_seq, read);
  const std::int64_t new_delivered = std::max({member->delivered_seq, delivered, new_read});
  // When nothing rises, the function returns false and publishes no event.
  if (new_read == member->read_seq && new_delivered == member->delivered_seq) return false;
  // Walks only the newly read sequences (4 and 5 in that example), taking one unread off for each
  // message that counted.
  for (std::int64_t sequence = member->read_seq + 1; sequence <= new_read; ++sequence) {
    if (counts_as_unread(chat.at(static_cast<std::uint32_t>(sequence)), account) && member->unread > 0) {
      --member->unread;
    }
  }
  member->read_seq = new_read;
  member->delivered_seq = new_delivered;
  if (effects.collect_events) publish(effects, receipt_event_text(store, chat, *member), member_ids(store, chat));
  return true;
}

void close_chat(Store& store, ChatIndex index, Millis now, Effects& effects) {
  Conversation& chat = store.chats[index];
  // Closing twice does nothing and sends no second event.
  if (chat.closed) return;
  chat.closed = true;
  chat.updated_at = std::max(chat.updated_at, now);
  publish(effects, conversation_event_text("conversation.closed", chat), member_ids(store, chat));
}

void remove_chat(Store& store, ChatIndex index, Effects& effects) {
  Conversation& chat = store.chats[index];
  if (chat.removed) return;
  // The event goes to every member before the chat leaves their lists; the member list itself is
  // kept.
  publish(effects, conversation_event_text("conversation.removed", chat), member_ids(store, chat));
  for (const auto& member : chat.members) store.unlist_chat(member.account, chat);
  chat.removed = true;
}

void hide_direct(Store& store, ChatIndex index, AccountIndex account, Effects& effects) {
  Conversation& chat = store.chats[index];
  Member* member = chat.member(account);
  // No-op for non-members or a chat already hidden.
  if (member == nullptr || member->hidden) return;
  member->hidden = true;
  store.unlist_chat(account, chat);
  // Only the hiding account is told; the other members keep the chat.
  publish(effects, conversation_event_text("conversation.removed", chat), {store.accounts[account].id});
}

void add_member(Store& store, ChatIndex index, AccountIndex account, std::string role) {
  Conversation& chat = store.chats[index];
  Member member;
  member.account = account;
  member.role = std::move(role);
  // History from before one joined counts as read.
  member.delivered_seq = member.read_seq = chat.latest_sequence();
  chat.members.push_back(std::move(member));
  // No event is published for the join.
  store.list_chat(account, chat);
}

}  // namespace kivra::dev_gateway
