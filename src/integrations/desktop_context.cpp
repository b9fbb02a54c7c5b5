/*
 * Decodes the page's context argument through RecordReader: the chat id first, then the three
 * flags, returning the first refusal's message unchanged.
 */
#include "integrations/desktop_context.h"

#include "base/json_read.h"

namespace kivra::integrations {
namespace {

constexpr std::string_view kFields[] = {"active_chat_id", "voice_allowed", "notifications_enabled", "dialog_open"};

}  // namespace

std::expected<DesktopContext, std::string> read_desktop_context(const boost::json::value& value) {
  auto reader = RecordReader::open(value, "DesktopContext", kFields);
  if (!reader) return std::unexpected(reader.error());
  auto chat = reader->nullable_string("active_chat_id");
  if (!chat) return std::unexpected(chat.error());
  DesktopContext context;
  context.active_chat_id = std::move(*chat);
  // flags[i] is paired with kFields[i + 1], so this pointer order must match the field order after
  // active_chat_id.
  bool* flags[] = {&context.voice_allowed, &context.notifications_enabled, &context.dialog_open};
  for (std::size_t i = 0; i < 3; ++i) {
    auto flag = reader->required_bool(kFields[i + 1]);
    if (!flag) return std::unexpected(flag.error());
    *flags[i] = *flag;
  }
  return context;
}

}  // namespace kivra::integrations
