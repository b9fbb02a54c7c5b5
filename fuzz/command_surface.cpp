// The command surface as the page reaches it: a command name and its JSON arguments through the grant,
// the dispatcher and each command's argument decoders, with the gateway unconfigured so that every
// command answers without a network. The first input byte picks the command, the rest is the arguments.
// Every invocation is answered exactly once: a reply, a command error, or one of the host's texts. The
// decoders of the context, the window action and the gateway request are also read directly, where
// reading the request by copy and by move must agree.
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/commands.h"
#include "app/window_policy.h"
#include "base/async/runtime.h"
#include "base/json_parse.h"
#include "fuzz_support.h"
#include "gateway/request.h"
#include "integrations/desktop_context.h"
#include "integrations/desktop_state.h"
#include "integrations/integration_runtime.h"
#include "support/fakes/fake_window.h"
#include "support/fakes/realtime_fakes.h"

using namespace kivra;
using kivra::fuzz::require;

namespace {

constexpr std::string_view kLocalPage = "kivra://kivra.localhost/index.html";
constexpr std::string_view kCommands[] = {
    "desktop_status",   "restore_session",  "gateway_request",   "realtime_start",   "realtime_ready",
    "realtime_stop",    "native_set_context", "window_action",   "microphone_arm",   "microphone_stop",
    "microphone_disarm", "save_attachment", "open_saved_attachment", "plugin:shell|open"};

// The fuzzer's thread is the main thread: posted work runs when the harness pumps it.
class PumpedMainThread final : public platform::MainThread {
 public:
  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == thread_; }
  void pump() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      due.swap(queue_);
    }
    for (auto& fn : due) fn();
  }

 private:
  std::thread::id thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::vector<std::function<void()>> queue_;
};

class RecordingChannels final : public platform::ChannelOpener {
 public:
  std::shared_ptr<platform::ChannelPort> open(const std::shared_ptr<platform::NativeWindow>&, std::uint64_t,
                                              std::uint64_t) override {
    return std::make_shared<test::RecordingPort>();
  }
};

struct Surface {
  async::Runtime runtime{1, 1};
  PumpedMainThread main;
  RecordingChannels channels;
  std::shared_ptr<app::CommandSurface> surface =
      std::make_shared<app::CommandSurface>(app::CommandServices{&main, &channels, &runtime});
  Surface() {
    auto state = std::make_shared<integrations::DesktopState>();
    state->integrations = integrations::create_integrations();
    state->gateway = Code::gateway_configuration_invalid;
    surface->set_state(std::move(state));
  }
};

Surface& surface() {
  static Surface* const made = new Surface();  // lives for the whole run
  return *made;
}

bool is_host_text(std::string_view answer, std::string_view command) {
  return answer.starts_with("text:invalid args `") || answer == "text:" + app::not_found_text(command) ||
         answer == "text:" + app::not_allowed_text(command);
}

void read_directly(const boost::json::value& value) {
  (void)integrations::read_desktop_context(value);
  (void)app::read_window_action(value);
  auto copied = gateway::read_gateway_request(value);
  boost::json::value moved_from = value;
  auto moved = gateway::read_gateway_request(std::move(moved_from));
  require(copied.has_value() == moved.has_value(), "copy and move readers agree");
  if (!copied) {
    require(copied.error() == moved.error(), "copy and move readers refuse alike");
    return;
  }
  require(copied->operation == moved->operation && copied->params == moved->params && copied->query == moved->query &&
              copied->body == moved->body && copied->remember == moved->remember,
          "copy and move readers read the same request");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string command(kCommands[data[0] % std::size(kCommands)]);
  auto args = parse_json(fuzz::text_of(data + 1, size - 1));
  if (!args) return 0;
  if (const auto* object = args->if_object()) {
    for (const auto& member : *object) read_directly(member.value());
  }

  Surface& s = surface();
  auto window = std::make_shared<test::FakeWindow>("main", std::string(kLocalPage));
  auto reply = std::make_shared<test::RecordingReply>();
  s.surface->invoke(platform::Invocation{command, std::move(*args), window, reply});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<std::string> answer;
  while (!(answer = reply->peek()) && std::chrono::steady_clock::now() < deadline) {
    s.main.pump();
    window->run_deferred();
    std::this_thread::yield();
  }
  require(answer.has_value(), "every invocation is answered");
  require(answer->starts_with("ok:") || answer->starts_with("error:") || is_host_text(*answer, command),
          "an answer is a reply, a command error or a host text");
  require(reply->answers() == 1, "an invocation is answered once");
  return 0;
}
