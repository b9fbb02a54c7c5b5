// The demo data the development gateway starts with, printed at start:
// - two accounts to sign in with (the demo account and a second one, both with passwords), and people to
//   find: Алиса, who answers every message automatically, Борис, Вера (findable by her e-mail address),
//   Григорий and Дарья;
// - contacts, avatars;
// - a direct chat of the two accounts with 300 messages across six days (a reply, a forward, an edited
//   and a deleted message, a photo, a PDF and a voice clip among them, the last few unread);
// - a direct chat with Алиса, a group of three with an avatar, a closed group, a channel with posts and
//   comments, a read-only secret chat, and a group and a channel the demo account has not joined.
#pragma once

#include <string>
#include <vector>

#include "dev_gateway/call.h"
#include "dev_gateway/store.h"

namespace kivra::dev_gateway {

struct SeedAccount {
  std::string id;
  std::string email;
  std::string password;
  std::string display_name;
};

struct SeedSummary {
  SeedAccount demo;
  SeedAccount second;
  std::string answering_id;  // the account that answers automatically
  std::string answering_name;
  std::string direct_chat_id;  // demo and second, `direct_messages` messages
  std::size_t direct_messages = 0;
  std::string first_direct_body;  // the first message of that chat
  std::string answering_chat_id;  // demo and the answering account
  std::string group_id;           // demo (admin), second and Борис
  std::string closed_group_id;
  std::string channel_id;  // demo subscribes, second publishes
  std::string secret_chat_id;
  std::string open_group_id;    // one demo has not joined
  std::string open_channel_id;  // one demo has not subscribed to
  std::string photo_asset_id;
  std::string pdf_asset_id;
  std::string voice_asset_id;

  // The lines printed when the gateway starts: accounts with their passwords and what there is.
  [[nodiscard]] std::vector<std::string> describe() const;
};

// Fills an empty store. Times are laid out backwards from `now`.
SeedSummary seed_demo_data(Store& store, Millis now);

}  // namespace kivra::dev_gateway
