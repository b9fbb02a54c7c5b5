// The reply generator: an account marked to answer automatically (a demo contact) reads every message
// sent to it in a direct chat and answers it a little later, as a reply quoting it, so one person alone
// sees messages arrive live, receipts move and notifications appear. The delay is the transport's
// (`DevGatewayOptions::reply_delay`); this is what happens when it has passed.
#pragma once

#include <string>
#include <string_view>

#include "dev_gateway/effects.h"
#include "dev_gateway/store.h"

namespace kivra::dev_gateway {

// What the generator answers to a message with `body` (and whether it carried attachments).
[[nodiscard]] std::string generated_reply_text(std::string_view body, bool has_attachments);

// The answering account marks the message read and replies to it. Nothing happens when the message,
// the chat or the answering member is gone, or the chat no longer takes messages.
void answer(Store& store, const ReplyJob& job, Millis now, Effects& effects);

}  // namespace kivra::dev_gateway
