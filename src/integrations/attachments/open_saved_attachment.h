// open_saved_attachment: opens, with the desktop's default application, a file that save_attachment
// saved in the current session, named only by its save id; the page can never name a path. The viewer
// gets a private copy that was proved to hold exactly the saved bytes (see staged_view.h), never the
// file in Downloads, which is only read. The last four copies are kept; opening a fifth removes the
// oldest.
//
// Codes: "unsafe_attachment" for an id outside the identifier rule or a saved file that is no longer
// the one saved; "attachment_open_failed" for an id not in the table (never issued here, or evicted)
// and every failure to read, copy, prove or show; "session_changed" when the saving session is no longer
// the current one, before or after the copy is made.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/result.h"
#include "integrations/attachments/attachment_services.h"
#include "session/session_state.h"

namespace kivra::integrations {

// The body of the command after the window guard and the gateway slot. `state` and everything `hub`
// points to must outlive the call.
[[nodiscard]] boost::asio::awaitable<Result<void>> open_saved_attachment(session::SessionState& state,
                                                                        AttachmentHub hub, std::string save_id);

}  // namespace kivra::integrations
