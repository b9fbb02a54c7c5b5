// What one change of the service leaves to do once its lock is released: lines for the terminal (the
// "mails" among them), realtime events for the accounts concerned, sessions whose realtime links must
// close, and answers the reply generator owes.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kivra::dev_gateway {

// One event text (compact JSON) for the realtime links of several accounts.
struct Event {
  std::shared_ptr<const std::string> text;
  std::vector<std::string> accounts;
};

// A message that an automatically answering account is to answer.
struct ReplyJob {
  std::string chat_id;
  std::string message_id;
};

struct Effects {
  bool collect_events = true;  // seeding builds no event texts: nobody is listening yet
  std::vector<std::string> lines;
  std::vector<Event> events;
  std::vector<std::string> ended_sessions;
  std::vector<ReplyJob> replies;
};

}  // namespace kivra::dev_gateway
