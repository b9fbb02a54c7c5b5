// Desktop notifications against a real notification server: python3-dbusmock's notification daemon on
// the private session bus of tests/with-desktop.sh. A click is the server's ActionInvoked signal for the
// "default" action, emitted through the mock's EmitSignal method.
#include "platform/linux/libnotify_notifier.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "gateway/configuration.h"
#include "integrations/event_channel.h"
#include "integrations/integration_runtime.h"
#include "integrations/notifications.h"
#include "session/session_state.h"
#include "support/fake_window.h"
#include "support/notification_server.h"
#include "support/realtime_fakes.h"
#include "support/temp_dir.h"

namespace kivra {
namespace {

using namespace std::chrono_literals;
using platform::WindowOp;

// The main thread of these tests is the test thread itself, iterating GLib's default main context (where
// libnotify delivers the server's signals) until the awaited condition holds.
class GlibMainThread final : public platform::MainThread {
 public:
  void post(std::function<void()> fn) override {
    auto* job = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }

 private:
  std::thread::id main_ = std::this_thread::get_id();
};

// Iterates the main context until `done()` or the limit; `each` runs after every iteration.
template <typename Done>
bool pump_until(Done done, const std::function<void()>& each = {}, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (each) each();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class LibnotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs tests/with-desktop.sh";
    ASSERT_TRUE(server_.ready());
  }

  test::TempDir temp_;
  test::NotificationServer server_{temp_.path() / "notify-calls.log"};
  std::shared_ptr<platform::Notifier> notifier_ = platform::linux_host::make_libnotify_notifier("virk-test");
};

TEST_F(LibnotifyTest, ShowsTheNotificationAndReportsAClickOnItsBodyAsTap) {
  std::vector<std::pair<std::int32_t, std::string>> activations;  // main thread only
  notifier_->set_activation_listener(
      [&activations](std::int32_t id, const std::string& argument) { activations.emplace_back(id, argument); });

  // Shown from another thread, as the blocking pool does.
  bool shown = false;
  std::thread([&] { shown = notifier_->show(41, "Вирк", "Новое сообщение"); }).join();
  ASSERT_TRUE(shown);
  std::thread([&] { shown = notifier_->show(42, "Вирк", "Новое сообщение"); }).join();
  ASSERT_TRUE(shown);
  ASSERT_TRUE(pump_until([&] { return server_.notify_calls().size() == 2; }));
  const auto call = server_.notify_calls()[0];
  EXPECT_NE(call.find(R"("virk-test" 0 "" "Вирк" "Новое сообщение" ["default")"), std::string::npos) << call;

  ASSERT_TRUE(test::NotificationServer::invoke_action(2, "other"));
  ASSERT_TRUE(test::NotificationServer::invoke_action(2, "default"));
  ASSERT_TRUE(pump_until([&] { return !activations.empty(); }));
  ASSERT_TRUE(test::NotificationServer::invoke_action(1, "default"));
  ASSERT_TRUE(pump_until([&] { return activations.size() == 2; }));
  EXPECT_EQ(activations, (std::vector<std::pair<std::int32_t, std::string>>{{42, "tap"}, {41, "tap"}}));
}

// The whole click path: a new message event, the notification on the server, a click emitted by the
// server, the confirmation request, the window brought forward and "notification_open" sent.
class LibnotifyClickPathTest : public LibnotifyTest {
 protected:
  void SetUp() override {
    LibnotifyTest::SetUp();
    if (IsSkipped()) return;
    auto origin = gateway::parse_gateway_origin("https://127.0.0.1:9");
    auto configuration = gateway::build_gateway_client(*origin, std::nullopt);
    ASSERT_TRUE(configuration);
    auto session = session::open_session_state(*configuration, temp_.path() / "profile");
    ASSERT_TRUE(session);
    session_ = *session;
    scope_ = *runtime_.block_on([](session::SessionState& state) -> boost::asio::awaitable<session::SessionScope> {
      auto locked = co_await state.lock();
      session::SessionRecord record;
      record.account_id = "me";
      state.replace_session(locked, std::move(record));
      co_return session::SessionScope{state.realm(), "me", state.generation(locked)};
    }(*session_));
    hub_->set_services(integrations::IntegrationServices{&runtime_, &main_, notifier_});
    (void)hub_->next_realtime_epoch();
    integrations::DesktopContext context;
    context.notifications_enabled = true;
    ASSERT_TRUE(hub_->store_desktop_context(scope_, context, [this](const session::SessionScope& scope) {
      return session_->session_is_current(scope);
    }));
  }
  void TearDown() override { runtime_.stop(); }

  // Offers a new message event whose confirmation answers `reply_body`; then clicks the notification.
  void offer_and_click(const std::string& reply_body) {
    integrations::NotificationSource source{hub_, window_, channel_, scope_, session_, {}};
    source.settings.run_operation = [this, reply_body](session::SessionState&, gateway::GatewayRequest request) {
      return answer(this, std::move(request), reply_body);
    };
    auto event = integrations::parse_realtime_event(
        R"({"type":"message.created","chat_id":"c1","message_id":"m1","sender_user_id":"friend","sequence":5})");
    ASSERT_TRUE(event);
    // The focus query goes to this thread's main loop: pump it while the decision is made.
    auto decided = std::async(std::launch::async, [&] {
      return runtime_.block_on(integrations::maybe_notify_new_message(source, *event)).has_value();
    });
    ASSERT_TRUE(pump_until([&] { return decided.wait_for(0ms) == std::future_status::ready; }));
    ASSERT_TRUE(decided.get());
    ASSERT_TRUE(pump_until([&] { return server_.notify_calls().size() == 1; }));
    ASSERT_TRUE(test::NotificationServer::invoke_action(1, "default"));
    // Every notification task has ended once its permit is back.
    ASSERT_TRUE(pump_until(
        [&] { return requests_ == 1 && hub_->notification_permits().available() == integrations::IntegrationRuntime::kNotificationPermits; },
        [&] { window_->run_deferred(); }));
  }

  static boost::asio::awaitable<Result<gateway::GatewayReply>> answer(LibnotifyClickPathTest* self,
                                                                     gateway::GatewayRequest request,
                                                                     std::string body) {
    self->requests_++;
    EXPECT_EQ(request.operation, gateway::Operation::message_context);
    co_return gateway::GatewayReply{200, boost::json::parse(body)};
  }

  async::Runtime runtime_{2, 2};
  GlibMainThread main_;
  std::shared_ptr<session::SessionState> session_;
  session::SessionScope scope_;
  std::shared_ptr<integrations::IntegrationRuntime> hub_ = integrations::create_integrations();
  std::shared_ptr<test::FakeWindow> window_ = std::make_shared<test::FakeWindow>("main", test::kLocalPage);
  std::shared_ptr<test::RecordingPort> port_ = std::make_shared<test::RecordingPort>();
  std::shared_ptr<integrations::EventChannel> channel_ = std::make_shared<integrations::EventChannel>(port_);
  std::atomic<int> requests_{0};
};

TEST_F(LibnotifyClickPathTest, AClickOpensTheConfirmedMessage) {
  offer_and_click(R"({"messages":[{"chat_id":"c1","message_id":"m1","sequence":5}]})");
  EXPECT_EQ(window_->ops, (std::vector<WindowOp>{WindowOp::unminimize, WindowOp::show, WindowOp::focus}));
  EXPECT_EQ(port_->summary(), std::vector<std::string>{"open 1 c1/m1/5"});
}

TEST_F(LibnotifyClickPathTest, AClickOnADeletedMessageChangesNothing) {
  offer_and_click(R"({"messages":[{"chat_id":"c1","message_id":"m1","sequence":5,"deleted_at":"2025-01-01T00:00:00Z"}]})");
  EXPECT_TRUE(window_->ops.empty());
  EXPECT_TRUE(port_->messages().empty());
}

}  // namespace
}  // namespace kivra
