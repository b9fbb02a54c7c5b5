/*
 * Drives CommandSurface with fake windows and a recording reply. Each test installs a DesktopState
 * whose gateway slot holds either an error code or a real session state, then sends commands and
 * compares the recorded reply text. Calls go through the ACL grant only when through_grant is set;
 * otherwise dispatch_command is called directly. The tests cover which windows and pages may call,
 * how malformed arguments are reported, how a gateway code answers gateway commands, how a context
 * is tied to one sign-in, and the ordering of status and inline commands. Posted main-thread work
 * only queues up, and no channel is ever opened.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <thread>

#include "app/desktop_commands.h"
#include "gateway/configuration.h"
#include "integrations/integration_runtime.h"
#include "session/session_state.h"
#include "support/fakes/fake_window.h"
#include "support/fakes/temp_dir.h"

namespace kivra::app {
namespace {

namespace asio = boost::asio;
using test::FakeWindow;
using test::RecordingReply;

// The page every allowed call comes from. A window named "main" showing this page is the local
// main window; any other name, page or no page is refused.
constexpr const char* kLocal = "kivra://kivra.localhost/index.html";

// Runs posted main-thread work on the test thread when asked.
class QueueMainThread : public platform::MainThread {
 public:
  // Posted work is only stored; no test here runs the queue.
  void post(std::function<void()> fn) override { queue.push_back(std::move(fn)); }
  bool on_main_thread() const override { return true; }
  std::vector<std::function<void()>> queue;
};

// Answers every channel request with null, so no test gets a live channel port.
class NullChannels : public platform::ChannelOpener {
 public:
  std::shared_ptr<platform::ChannelPort> open(const std::shared_ptr<platform::NativeWindow>&, std::uint64_t,
                                              std::uint64_t) override {
    return nullptr;
  }
};

class CommandsTest : public ::testing::Test {
 protected:
  // Stops the runtime in the destructor body, before any member is destroyed, so its tasks end
  // while the surface and session they may use still exist.
  ~CommandsTest() override { runtime_.stop(); }

  // Installs a code in the gateway slot in place of a session; state_ keeps the installed state so
  // tests can inspect its integrations.
  void use_gateway_error(Code code) {
    auto state = std::make_shared<integrations::DesktopState>();
    state->integrations = integrations::create_integrations();
    state->gateway = code;
    state_ = state;
    surface_->set_state(state);
  }

  // Builds a real session state for a gateway origin, with its profile under the temporary
  // directory, and installs it in the gateway slot. The session starts signed out, since no record
  // has been installed.
  std::shared_ptr<session::SessionState> use_session_state() {
    auto origin = gateway::parse_gateway_origin("https://gateway.example");
    auto configuration = gateway::build_gateway_client(*origin, std::nullopt);
    EXPECT_TRUE(configuration.has_value());
    auto session = session::open_session_state(*configuration, temp_.path() / "profile");
    EXPECT_TRUE(session.has_value());
    auto state = std::make_shared<integrations::DesktopState>();
    state->integrations = integrations::create_integrations();
    state->gateway = *session;
    state_ = state;
    surface_->set_state(state);
    return *session;
  }

  // Installs a record for the account under the session's lock and runs it to completion on the
  // runtime. Each call counts as a new sign-in and moves the scope's generation, from 1 on the
  // first call to 2 on the second.
  void sign_in(session::SessionState& session, const std::string& account) {
    auto signed_in = runtime_.block_on([](session::SessionState& state, std::string id) -> asio::awaitable<bool> {
      auto locked = co_await state.lock();
      session::SessionRecord record;
      record.account_id = std::move(id);
      state.replace_session(locked, std::move(record));
      co_return true;
    }(session, account));
    ASSERT_TRUE(signed_in.has_value());
  }

  // With through_grant, invoke checks the ACL grant before dispatching. Otherwise dispatch_command
  // is called directly, and a false return, meaning no handler, is recorded as the text "not
  // handled". The reply is returned even if it is not yet answered.
  std::shared_ptr<RecordingReply> send(std::string command, const char* args_json,
                                       std::shared_ptr<FakeWindow> window = nullptr, bool through_grant = false) {
    if (!window) window = main_window_;
    auto reply = std::make_shared<RecordingReply>();
    platform::Invocation invocation{std::move(command), boost::json::parse(args_json), window, reply};
    if (through_grant) {
      surface_->invoke(std::move(invocation));
    } else if (!surface_->dispatch_command(invocation)) {
      reply->reject_text("not handled");
    }
    return reply;
  }

  // Blocks until the reply arrives, so it suits only commands that answer without the window's
  // run_deferred.
  std::string call(std::string command, const char* args_json, std::shared_ptr<FakeWindow> window = nullptr) {
    return send(std::move(command), args_json, std::move(window))->wait();
  }

  test::TempDir temp_;
  async::Runtime runtime_;
  QueueMainThread main_;
  NullChannels channels_;
  // The fake main thread, channel opener and runtime are declared before the surface, so they are
  // destroyed after it.
  std::shared_ptr<CommandSurface> surface_ =
      std::make_shared<CommandSurface>(CommandServices{&main_, &channels_, &runtime_});
  std::shared_ptr<const integrations::DesktopState> state_;
  // The default window for send: named "main" and showing kLocal, so it passes the local-window
  // check.
  std::shared_ptr<FakeWindow> main_window_ = std::make_shared<FakeWindow>("main", kLocal);
};

// Only invoke's grant rejects an unknown command, another window's name or a foreign page, and it
// does so with the ACL text. Once allowed, desktop_status still answers while the slot holds a
// configuration error, reporting gateway_configured as false.
TEST_F(CommandsTest, GrantRefusesUnknownCommandsOtherWindowsAndForeignPages) {
  use_gateway_error(Code::gateway_configuration_invalid);
  EXPECT_EQ(send("shell_open", "{}", nullptr, true)->wait(), "text:Command shell_open not allowed by ACL");
  EXPECT_EQ(send("desktop_status", "{}", std::make_shared<FakeWindow>("other", kLocal), true)->wait(),
            "text:Command desktop_status not allowed by ACL");
  EXPECT_EQ(send("desktop_status", "{}", std::make_shared<FakeWindow>("main", "https://example.com/"), true)->wait(),
            "text:Command desktop_status not allowed by ACL");
  EXPECT_EQ(send("desktop_status", "{}", nullptr, true)->wait(),
            R"(ok:{"gateway_configured":false,"realm":null,"session":null})");
}

// Arguments that cannot be decoded answer with the host's text naming the argument, not with a
// command code. The cases are: a fractional, negative, string or missing epoch; an unknown or
// object action; an extra context field; a channel suffix that is not a number; a number where a
// string is needed; and an attachment that lacks filename or is a plain string.
TEST_F(CommandsTest, MalformedArgumentsGetTheHostsTextNotACommandError) {
  use_gateway_error(Code::realm_already_open);
  struct Case {
    const char* command;
    const char* args;
    const char* prefix;
  };
  const Case cases[] = {
      {"realtime_ready", R"({"epoch":1.0})", "text:invalid args `epoch` for command `realtime_ready`: "},
      {"realtime_ready", R"({"epoch":-1})", "text:invalid args `epoch` for command `realtime_ready`: "},
      {"realtime_ready", R"({"epoch":"1"})", "text:invalid args `epoch` for command `realtime_ready`: "},
      {"realtime_ready", R"({})", "text:invalid args `epoch` for command `realtime_ready`: "},
      {"window_action", R"({"action":"maximise"})", "text:invalid args `action` for command `window_action`: "},
      {"window_action", R"({"action":{"close":true}})", "text:invalid args `action` for command `window_action`: "},
      {"native_set_context",
       R"({"context":{"active_chat_id":null,"voice_allowed":true,"notifications_enabled":false,"dialog_open":false,"theme":"x"}})",
       "text:invalid args `context` for command `native_set_context`: "},
      {"realtime_start", R"({"onEvent":"__CHANNEL__:x"})", "text:invalid args `onEvent` for command `realtime_start`: "},
      {"realtime_start", R"({"onEvent":7})", "text:invalid args `onEvent` for command `realtime_start`: "},
      {"microphone_disarm", R"({"recordingId":5})", "text:invalid args `recordingId` for command `microphone_disarm`: "},
      {"gateway_request", R"({"request":"health"})", "text:invalid args `request` for command `gateway_request`: "},
      {"save_attachment", R"({"attachment":{"asset_id":"a","conversation_id":"c"}})",
       "text:invalid args `attachment` for command `save_attachment`: missing field `filename`"},
      {"save_attachment", R"({"attachment":"a.pdf"})", "text:invalid args `attachment` for command `save_attachment`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // The call is repeated only to print its answer when the prefix does not match.
    EXPECT_TRUE(call(c.command, c.args).starts_with(c.prefix)) << call(c.command, c.args);
  }
}

// Even with a gateway code installed, all thirteen commands refuse a window that is not local
// before that code could answer.
TEST_F(CommandsTest, EveryCommandRefusesAWindowThatIsNotTheLocalMainWindow) {
  use_gateway_error(Code::realm_already_open);
  const std::pair<const char*, const char*> commands[] = {
      {"desktop_status", "{}"},
      {"restore_session", "{}"},
      {"gateway_request", R"({"request":{"operation":"health"}})"},
      {"realtime_start", R"({"onEvent":"__CHANNEL__:3"})"},
      {"realtime_ready", R"({"epoch":1})"},
      {"realtime_stop", "{}"},
      {"native_set_context",
       R"({"context":{"active_chat_id":"c","voice_allowed":true,"notifications_enabled":false,"dialog_open":false}})"},
      {"window_action", R"({"action":"restore"})"},
      {"microphone_arm", R"({"chatId":"c"})"},
      {"microphone_stop", R"({"recordingId":"r"})"},
      {"microphone_disarm", R"({"recordingId":"r"})"},
      {"save_attachment", R"({"attachment":{"asset_id":"a","conversation_id":"c","filename":"f"}})"},
      {"open_saved_attachment", R"({"saveId":"s"})"},
  };
  // The last window shows no page at all and is refused like the foreign one.
  const std::shared_ptr<FakeWindow> windows[] = {
      std::make_shared<FakeWindow>("other", kLocal),
      std::make_shared<FakeWindow>("main", "https://example.com/"),
      std::make_shared<FakeWindow>("main", std::nullopt),
  };
  for (const auto& window : windows) {
    for (const auto& [command, args] : commands) {
      SCOPED_TRACE(command);
      EXPECT_EQ(call(command, args, window), "error:local_window_required");
      // A refused call must leave the window's recorded operations empty.
      EXPECT_TRUE(window->ops.empty());
    }
  }
}

// With a code in the slot, gateway commands answer that code, while desktop_status still answers.
// The inline commands answer without the code: stopping realtime and disarming succeed with null,
// realtime_ready reports a changed scope, and window_action completes once the window runs its
// deferred work.
TEST_F(CommandsTest, GatewaySlotCodeAnswersGatewayCommandsButNotStatusOrInlineCommands) {
  use_gateway_error(Code::realm_already_open);
  EXPECT_EQ(call("desktop_status", "{}"), R"(ok:{"gateway_configured":false,"realm":null,"session":null})");
  // The context here uses the positional array form. It decodes, because a bad context is reported
  // as invalid args before the gateway code, as the malformed-arguments test shows.
  for (const auto& [command, args] : std::initializer_list<std::pair<const char*, const char*>>{
           {"restore_session", "{}"},
           {"gateway_request", R"({"request":{"operation":"health"}})"},
           {"realtime_start", R"({"onEvent":"__CHANNEL__:3"})"},
           {"native_set_context",
            R"({"context":[null,true,false,false]})"},
           {"microphone_arm", R"({"chatId":"c"})"},
           {"save_attachment", R"({"attachment":{"asset_id":"a","conversation_id":"c","filename":"f.pdf"}})"},
           {"open_saved_attachment", R"({"saveId":"s"})"},
       }) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(command, args), "error:realm_already_open");
  }
  EXPECT_EQ(call("realtime_stop", "{}"), "ok:null");
  EXPECT_EQ(call("realtime_ready", R"({"epoch":0})"), "error:realtime_scope_changed");
  EXPECT_EQ(call("microphone_disarm", R"({"recordingId":"r"})"), "ok:null");
  auto toggled = send("window_action", R"({"action":"toggle_maximize"})");
  // toggle_maximize answers only after the fake window runs its deferred work.
  main_window_->run_deferred();
  EXPECT_EQ(toggled->wait(), R"(ok:{"maximized":true})");
}

// While signed out, status reports the realm with a null session. A chat id containing a space or
// '!' is refused as invalid_request, while a well-formed one meets session_expired, as
// realtime_start does.
TEST_F(CommandsTest, SignedOutSessionStateAnswersStatusAndRefusesContext) {
  auto session = use_session_state();
  EXPECT_EQ(call("desktop_status", "{}"),
            R"(ok:{"gateway_configured":true,"realm":")" + session->realm() + R"(","session":null})");
  EXPECT_EQ(call("native_set_context", R"({"context":["a b",true,false,false]})"), "error:invalid_request");
  EXPECT_EQ(call("native_set_context", R"({"context":["chat!",true,false,false]})"), "error:invalid_request");
  EXPECT_EQ(call("native_set_context", R"({"context":["chat_1",true,false,false]})"), "error:session_expired");
  EXPECT_EQ(call("realtime_start", R"({"onEvent":"__CHANNEL__:3"})"), "error:session_expired");
}

TEST_F(CommandsTest, ContextIsStoredForTheCurrentScopeOnly) {
  auto session = use_session_state();
  sign_in(*session, "usr_1");
  EXPECT_EQ(call("desktop_status", "{}"), R"(ok:{"gateway_configured":true,"realm":")" + session->realm() +
                                              R"(","session":{"account_id":"usr_1","persistence":"session_only"}})");
  EXPECT_EQ(call("native_set_context", R"({"context":{"active_chat_id":"chat_1","voice_allowed":true,"notifications_enabled":true,"dialog_open":false}})"),
            "ok:null");
  // A scope is realm, account and generation, and the first sign-in is generation 1. The context
  // stored for it is not returned for another account, whose notifications read false.
  const session::SessionScope scope{session->realm(), "usr_1", 1};
  EXPECT_EQ(state_->integrations->desktop_context_for_scope(scope).active_chat_id, "chat_1");
  EXPECT_FALSE(state_->integrations->desktop_context_for_scope({session->realm(), "usr_2", 1}).notifications_enabled);

  // A new sign-in (same account) moves the generation: the stored context belongs to no current scope.
  sign_in(*session, "usr_1");
  EXPECT_FALSE(state_->integrations->desktop_context_for_scope({session->realm(), "usr_1", 2}).notifications_enabled);
}

// The text RecordingReply records for `result`.
std::string answer_text(const CommandResult& result) {
  // For example, an error realm_already_open gives "error:realm_already_open", and a null value
  // gives "ok:null".
  if (!result) return "error:" + std::string(code_text(result.error()));
  return "ok:" + boost::json::serialize(*result);
}

// Cases run in order and share state. The signed-in case leaves the session signed in for the
// window cases that follow, and the last case replaces the session with a code. For each case,
// peek must already hold an answer when send returns, and that answer must equal what
// desktop_status_command gives as a task on the same state and window.
TEST_F(CommandsTest, StatusKnownAtOnceIsAnsweredDuringDispatchAsTheTaskWouldAnswer) {
  auto session = use_session_state();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::shared_ptr<FakeWindow> window;
  };
  const Case cases[] = {
      {"signed out", [] {}, main_window_},
      {"signed in", [&] { sign_in(*session, "usr_1"); }, main_window_},
      {"another window", [] {}, std::make_shared<FakeWindow>("other", kLocal)},
      {"main window on a foreign page", [] {}, std::make_shared<FakeWindow>("main", "https://example.com/")},
      {"main window without a page", [] {}, std::make_shared<FakeWindow>("main", std::nullopt)},
      {"gateway slot holds a code", [&] { use_gateway_error(Code::secure_storage_unavailable); }, main_window_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const auto at_once = send("desktop_status", "{}", c.window)->peek();
    ASSERT_TRUE(at_once.has_value());
    // state_ is read after prepare, so the last case compares against the state holding the code.
    const auto from_task = runtime_.block_on(desktop_status_command(*state_, *c.window));
    ASSERT_TRUE(from_task.has_value());
    EXPECT_EQ(*at_once, answer_text(*from_task));
  }
}

// try_lock takes the session lock as a sign-in would. Once the holder installs a persistent record
// for usr_2 and lets go, the pending status reports that record.
TEST_F(CommandsTest, StatusWaitsForTheSessionLockAndReportsWhatItsHolderInstalled) {
  auto session = use_session_state();
  auto held = session->try_lock();
  ASSERT_TRUE(held.has_value());
  auto status = send("desktop_status", "{}");
  // A sign-in in progress holds the lock: the status is neither answered during dispatch nor before it.
  EXPECT_FALSE(status->peek());
  session::SessionRecord record;
  record.account_id = "usr_2";
  record.persistent = true;
  session->replace_session(*held, std::move(record));
  // Resetting the optional releases the lock, letting the waiting status task proceed.
  held.reset();
  EXPECT_EQ(status->wait(), R"(ok:{"gateway_configured":true,"realm":")" + session->realm() +
                                R"(","session":{"account_id":"usr_2","persistence":"persistent"}})");
  // One answer in total: the status was replied to once, after the lock was released.
  EXPECT_EQ(status->answers(), 1);
}

// Inline commands share one queue. realtime_stop needs no window, yet it waits behind the first
// toggle and is answered in the same turn; the second toggle then waits for a deferred run of its
// own.
TEST_F(CommandsTest, InlineCommandsRunOneAtATimeInOrder) {
  use_gateway_error(Code::gateway_configuration_invalid);
  auto toggle = send("window_action", R"({"action":"toggle_maximize"})");
  auto stop = send("realtime_stop", "{}");
  auto second_toggle = send("window_action", R"({"action":"toggle_maximize"})");
  // The first window action waits for the window; everything inline behind it waits too.
  EXPECT_FALSE(toggle->peek());
  EXPECT_FALSE(stop->peek());
  // One deferred run completes the first toggle and releases the queue up to the next window
  // action, which posts its own deferred work.
  main_window_->run_deferred();
  EXPECT_EQ(*toggle->peek(), R"(ok:{"maximized":true})");
  EXPECT_EQ(*stop->peek(), "ok:null");
  EXPECT_FALSE(second_toggle->peek());
  main_window_->run_deferred();
  // The second toggle finds the window maximized, so it answers false.
  EXPECT_EQ(*second_toggle->peek(), R"(ok:{"maximized":false})");
  // Three replies for three commands: none was answered twice.
  EXPECT_EQ(toggle->answers() + stop->answers() + second_toggle->answers(), 3);
}

}  // namespace
}  // namespace kivra::app
