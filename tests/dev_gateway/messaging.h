// The changes of conversations that several routes, the seed and the reply generator share, each with
// its realtime events: new messages, edits, deletions, receipts, closing, removing and hiding
// conversations, and the rules of who may read and write where.
//
// Every event goes to every member of the conversation (the author included, whose other windows follow
// too); hiding a direct chat tells only the account that hid it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dev_gateway/effects.h"
#include "dev_gateway/store.h"

namespace kivra::dev_gateway {

// A member of the conversation (a hidden direct chat included), and the conversation not removed.
[[nodiscard]] bool can_read(const Conversation& chat, AccountIndex account);
// May add a message now: a member of an active conversation that is not secret; in a channel the owner,
// an admin or a publisher.
[[nodiscard]] bool can_post(const Conversation& chat, AccountIndex account);
// May comment on a post: any member of an active channel.
[[nodiscard]] bool can_comment(const Conversation& chat, AccountIndex account);
// May rename, close or remove: the owner of a group or channel (and a group's admins may rename).
[[nodiscard]] bool is_owner(const Conversation& chat, AccountIndex account);

struct NewMessage {
  std::string body;
  std::uint32_t reply_to = 0;
  std::uint32_t root_post = 0;
  std::optional<MessageRef> forwarded_from;
  std::vector<Attachment> attachments;
  std::string idempotency_key;  // empty: none
};

// Appends the message: numbered after the last one, indexed by its new identifier (and by its
// idempotency key), the conversation's update time moved, the unread counts of the other members
// raised, a hidden direct chat listed again, "message.created" sent, and in a direct chat with an
// account that answers automatically a reply job added.
MessageRef append_message(Store& store, ChatIndex chat, AccountIndex sender, NewMessage message, Millis now,
                          Effects& effects);

// Replaces the body and counts the edit ("message.updated").
void edit_message(Store& store, ChatIndex chat, std::uint32_t sequence, std::string body, Millis now, Effects& effects);

// Marks the message deleted: body, references and attachments are withheld from then on, unread counts
// that still held it drop ("message.deleted"). Deleting twice changes nothing.
void delete_message(Store& store, ChatIndex chat, std::uint32_t sequence, Millis now, Effects& effects);

// Raises the member's delivered and read marks (never lowers them; read implies delivered) and
// recounts the unread messages; "receipt.updated" when anything moved. Answers whether it moved.
bool raise_receipt(Store& store, ChatIndex chat, AccountIndex account, std::int64_t delivered, std::int64_t read,
                   Effects& effects);

void close_chat(Store& store, ChatIndex chat, Millis now, Effects& effects);
// The conversation disappears for everyone ("conversation.removed"); it is kept only as a tombstone.
void remove_chat(Store& store, ChatIndex chat, Effects& effects);
// The direct chat leaves the account's list until the next message ("conversation.removed" to it alone).
void hide_direct(Store& store, ChatIndex chat, AccountIndex account, Effects& effects);
// Adds a member (listed at once).
void add_member(Store& store, ChatIndex chat, AccountIndex account, std::string role);

}  // namespace kivra::dev_gateway
