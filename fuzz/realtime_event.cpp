// The realtime event filter and the message built from an accepted event: one text frame from the
// service either is refused or becomes an event whose type and chat id are as promised, without the
// secret keys at its top level, and whose message to the page is compact JSON that parses.
#include <string>
#include <string_view>

#include "integrations/desktop_context.h"
#include "base/json_parse.h"
#include "base/safe_id.h"
#include "fuzz_support.h"
#include "integrations/realtime/realtime_message.h"

using namespace kivra;
using kivra::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto event = integrations::parse_realtime_event(fuzz::text_of(data, size));
  if (!event) return 0;

  bool known_type = false;
  for (const auto type : integrations::kRealtimeEventTypes) known_type = known_type || event->type() == type;
  require(known_type, "an event has one of the six types");
  require(is_safe_id(event->chat_id()), "an event's chat id is a safe identifier");
  for (const char* key : {"access_token", "refresh_token", "android_notification_event_key"}) {
    require(!event->object.contains(key), "no secret key stays at the top level");
  }

  if (auto position = integrations::read_message_position(*event)) {
    require(is_safe_id(position->chat_id) && is_safe_id(position->message_id), "a position names safe ids");
    require(position->sequence >= 1, "a position's sequence is positive");
  }
  integrations::DesktopContext context;
  context.active_chat_id = std::string(event->chat_id());
  (void)integrations::event_ends_active_chat(*event, context);

  const std::string message = integrations::write_realtime_message(
      "origin-test", "acc", integrations::EventMessage{1, 0, std::move(*event)});
  auto parsed = parse_json(message);
  require(parsed && parsed->is_object(), "the page's message is one JSON object");
  require(message.starts_with(R"({"realm":"origin-test","account_id":"acc","kind":"event","epoch":1,"order":0,"event":{)"),
          "the page's message keeps its key order");
  return 0;
}
