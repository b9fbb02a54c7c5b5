/*
 * Provides the store's lookups and insertions: records live in vectors and the string maps hold
 * their indexes, so each add writes the map entries and then appends. Pointers returned by the
 * lookups point into those vectors and hold only until the next add to the same vector. Listing a
 * conversation for an account stores its creation time and identifier as a key, so a listed
 * conversation's created_at must not change until it is unlisted.
 */
#include "dev_gateway/store.h"

#include <algorithm>
#include <cstdio>

namespace kivra::dev_gateway {

// A linear scan that returns the first member with that account, or null for a non-member.
Member* Conversation::member(AccountIndex account) {
  for (auto& entry : members) {
    if (entry.account == account) return &entry;
  }
  return nullptr;
}

const Member* Conversation::member(AccountIndex account) const {
  for (const auto& entry : members) {
    if (entry.account == account) return &entry;
  }
  return nullptr;
}

std::string Store::new_id(std::string_view prefix) {
  char digits[16];
  // Post-increments the serial and zero-pads it to at least 11 hexadecimal digits: serial 1 with
  // prefix "c" gives "c00000000001".
  std::snprintf(digits, sizeof digits, "%011llx", static_cast<unsigned long long>(next_serial++));
  return std::string(prefix) + digits;
}

Account* Store::account(std::string_view id) {
  const auto found = account_by_id.find(id);
  return found == account_by_id.end() ? nullptr : &accounts[found->second];
}

std::optional<AccountIndex> Store::account_index(std::string_view id) const {
  const auto found = account_by_id.find(id);
  if (found == account_by_id.end()) return std::nullopt;
  return found->second;
}

Account* Store::account_by_address(std::string_view email) {
  const auto found = account_by_email.find(lower_ascii(email));
  return found == account_by_email.end() ? nullptr : &accounts[found->second];
}

// The index is the vector size before the append; a repeated identifier or address overwrites the
// earlier map entry, and an empty e-mail is never indexed.
AccountIndex Store::add_account(Account account) {
  const auto index = static_cast<AccountIndex>(accounts.size());
  account_by_id[account.id] = index;
  if (!account.email.empty()) account_by_email[lower_ascii(account.email)] = index;
  accounts.push_back(std::move(account));
  return index;
}

Conversation* Store::chat(std::string_view id) {
  const auto found = chat_by_id.find(id);
  return found == chat_by_id.end() ? nullptr : &chats[found->second];
}

std::optional<ChatIndex> Store::chat_index(std::string_view id) const {
  const auto found = chat_by_id.find(id);
  if (found == chat_by_id.end()) return std::nullopt;
  return found->second;
}

ChatIndex Store::add_chat(Conversation chat) {
  const auto index = static_cast<ChatIndex>(chats.size());
  chat_by_id[chat.id] = index;
  // A direct chat's pair key puts the smaller account index first, so members 7 and 3 give {3, 7}
  // whichever order they are in.
  if (chat.type == ChatType::direct && chat.members.size() == 2) {
    const auto a = chat.members[0].account;
    const auto b = chat.members[1].account;
    direct_by_pair[{std::min(a, b), std::max(a, b)}] = index;
  }
  chats.push_back(std::move(chat));
  const Conversation& added = chats.back();
  for (const auto& member : added.members) {
    // Listing happens after the append and reads the stored copy; hidden members stay out of their
    // list.
    if (!member.hidden) list_chat(member.account, added);
  }
  return index;
}

void Store::list_chat(AccountIndex account, const Conversation& chat) {
  accounts[account].chats.insert(ListKey{chat.created_at, chat.id});
}

// Erases only a key equal in both time and identifier to the one listed.
void Store::unlist_chat(AccountIndex account, const Conversation& chat) {
  accounts[account].chats.erase(ListKey{chat.created_at, chat.id});
}

std::optional<MessageRef> Store::message(std::string_view id) const {
  const auto found = message_by_id.find(id);
  if (found == message_by_id.end()) return std::nullopt;
  return found->second;
}

// Joins the three parts with line feeds ("u1", "c1", "k" give "u1\nc1\nk"); the 2 reserved bytes
// are the separators.
std::string Store::idempotency_slot(std::string_view sender, std::string_view chat, std::string_view key) {
  std::string slot;
  slot.reserve(sender.size() + chat.size() + key.size() + 2);
  slot.append(sender).append(1, '\n').append(chat).append(1, '\n').append(key);
  return slot;
}

}  // namespace kivra::dev_gateway
