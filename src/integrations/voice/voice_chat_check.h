// The gateway's word on whether a chat takes voice notes: the account's conversation list, read page by
// page (100 a page, newest first) through the session runner until the chat turns up.
//
// The first item whose `chat_id` equals the chat decides, and nothing after it is looked at: allowed when
// its `type` is "direct", "group" or "channel" and its `lifecycle_state` is absent, not a string, or
// exactly "active". Not allowed: a status outside 200..299, a `conversations` that is not an array, or
// the end of the list without the chat, that is a next cursor that is missing, not two strings, an empty
// `next_before_created_at`, a `next_before_conversation_id` that is not a safe id, or a cursor equal to
// the one just sent. An error of the runner ends the check with its code. No page count is enforced:
// the caller bounds the whole check in time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "base/result.h"
#include "integrations/realtime/notifications.h"
#include "session/session_state.h"

namespace kivra::integrations {

enum class VoiceChatVerdict { allowed, not_allowed };

[[nodiscard]] boost::asio::awaitable<Result<VoiceChatVerdict>> check_voice_chat(session::SessionState& state,
                                                                              std::string chat_id,
                                                                              SessionOperation run_operation);

}  // namespace kivra::integrations
