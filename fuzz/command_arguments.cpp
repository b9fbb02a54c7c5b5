// The decoders of the page's command arguments: the desktop context, the window action, the realtime
// epoch and the gateway request, each read from one JSON argument. A refusal is a message; reading the
// request by copy and by move must agree.
#include <string_view>
#include <utility>

#include "app/desktop_context.h"
#include "app/window_policy.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "gateway/request.h"

using namespace kivra;
using kivra::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = parse_json(fuzz::text_of(data, size));
  if (!value) return 0;

  auto context = app::read_desktop_context(*value);
  require(context || !context.error().empty(), "a refused context says why");
  auto action = app::read_window_action(*value);
  require(action || !action.error().empty(), "a refused action says why");
  (void)read_u64(*value);
  (void)gateway::read_operation(*value);

  auto copied = gateway::read_gateway_request(*value);
  auto moved = gateway::read_gateway_request(std::move(*value));
  require(copied.has_value() == moved.has_value(), "copy and move readers agree");
  if (!copied) {
    require(copied.error() == moved.error(), "copy and move readers refuse alike");
    return 0;
  }
  require(copied->operation == moved->operation && copied->params == moved->params &&
              copied->query == moved->query && copied->body == moved->body && copied->remember == moved->remember,
          "copy and move readers read the same request");
  return 0;
}
