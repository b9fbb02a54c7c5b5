// What the page reports about itself after every relevant change: the open chat, whether a voice note
// may be recorded there now, whether desktop notifications are wanted, and whether a dialog is open.
#pragma once

#include <boost/json/fwd.hpp>
#include <expected>
#include <optional>
#include <string>

namespace kivra::integrations {

struct DesktopContext {
  std::optional<std::string> active_chat_id;
  bool voice_allowed = false;
  bool notifications_enabled = false;
  bool dialog_open = false;

  friend bool operator==(const DesktopContext&, const DesktopContext&) = default;
};

// Reads a context from the page's argument. Object form: keys in any order, `active_chat_id` missing,
// null or a string, the three flags present and boolean, no other key. Array form: exactly the four
// values in field order. Refusals carry the decoder's message (for the host's "invalid args" text).
// The chat id's content is not checked here; native_set_context does that.
[[nodiscard]] std::expected<DesktopContext, std::string> read_desktop_context(const boost::json::value& value);

}  // namespace kivra::integrations
