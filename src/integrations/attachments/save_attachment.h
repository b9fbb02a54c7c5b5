// save_attachment: fetches one attachment of a conversation from the gateway (as media_fetch with
// purpose "message_attachment", through the session's runner) and saves it to the Downloads folder
// under the name the page gave, once name and content have passed their rules; answers the save id by
// which open_saved_attachment can later open exactly this file.
//
// Order after the window guard and the gateway slot (the command surface's): the ids and the name are
// checked, then the session is required, the bytes fetched and checked (strict base64, 1 to 26214400
// bytes, the content rules), then saved on the blocking pool. When the session changes before the file
// work, nothing is written ("session_changed"); when it changes during it, the new file is removed again
// (only while unchanged) and nothing is recorded. A recorded save belongs to the session that made it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string>

#include "base/json_read.h"
#include "base/result.h"
#include "integrations/attachments/attachment_services.h"
#include "session/session_state.h"

namespace kivra::integrations {

// The argument `attachment`.
struct AttachmentRequest {
  std::string asset_id;
  std::string conversation_id;
  std::string filename;
};

// The reply.
struct SaveResult {
  std::string save_id;
  std::string filename;
};

inline constexpr std::string_view kAttachmentRequestFields[] = {"asset_id", "conversation_id", "filename"};

// Reads {asset_id, conversation_id, filename} (each a string; no other key) or the array of the three
// in this order. A refusal is the host's decoder message.
[[nodiscard]] JsonRead<AttachmentRequest> read_attachment_request(const boost::json::value& value);

// {"save_id": ..., "filename": ...}, keys in this order.
[[nodiscard]] boost::json::value write_save_result(const SaveResult& result);

// The body of the command after the window guard and the gateway slot. The runtime, table and queue of
// `hub` must outlive the call; the file work owns the state and the services it uses, so it may run on
// after the command was abandoned.
[[nodiscard]] boost::asio::awaitable<Result<SaveResult>> save_attachment(std::shared_ptr<session::SessionState> state,
                                                                         AttachmentHub hub,
                                                                         AttachmentRequest request);

}  // namespace kivra::integrations
