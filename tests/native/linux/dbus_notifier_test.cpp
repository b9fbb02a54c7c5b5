// Desktop notifications against a real notification server: python3-dbusmock's notification daemon on
// the private session bus of tests/with-desktop.sh. A click is the server's ActionInvoked signal for the
// "default" action, emitted through the mock's EmitSignal method. A server that never answers is a
// connection that owns the service's name and drops every call.
#include "platform/linux/dbus_notifier.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <thread>

#include "gateway/configuration.h"
#include "integrations/realtime/event_channel.h"
#include "integrations/integration_runtime.h"
#include "integrations/realtime/notifications.h"
#include "support/peers/session_fixture.h"
#include "platform/linux/secret_service_protector.h"
#include "session/token_refresh.h"
#include "session/restore.h"
#include "session/session_state.h"
#include "support/fakes/fake_window.h"
#include "support/peers/notification_server.h"
#include "support/fakes/realtime_fakes.h"
#include "support/fakes/temp_dir.h"

namespace kivra {
namespace {

using namespace std::chrono_literals;
using platform::WindowOp;

// The main thread of these tests is the test thread itself, iterating GLib's default main context (where
// the notifier receives the server's signals) until the awaited condition holds.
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

class DbusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs tests/with-desktop.sh";
    ASSERT_TRUE(server_.ready());
  }

  test::TempDir temp_;
  test::NotificationServer server_{temp_.path() / "notify-calls.log"};
  std::shared_ptr<platform::Notifier> notifier_ = platform::linux_host::make_dbus_notifier({"virk-test"});
};

TEST_F(DbusNotifierTest, ShowsTheNotificationAndReportsAClickOnItsBodyAsTap) {
  std::vector<std::pair<std::int32_t, std::string>> activations;  // main thread only
  notifier_->set_activation_listener(
      [&activations](std::int32_t id, const std::string& argument) { activations.emplace_back(id, argument); });

  // Asked from other threads, as the notification tasks do; answered on the main loop.
  std::vector<bool> shown;  // main thread only
  for (const std::int32_t id : {41, 42}) {
    std::thread([&, id] { notifier_->show(id, "Вирк", "Новое сообщение", [&](bool ok) { shown.push_back(ok); }); })
        .join();
    ASSERT_TRUE(pump_until([&] { return shown.size() == static_cast<std::size_t>(id - 40); }));
  }
  EXPECT_EQ(shown, (std::vector<bool>{true, true}));
  ASSERT_TRUE(pump_until([&] { return server_.notify_calls().size() == 2; }));
  const auto call = server_.notify_calls()[0];
  EXPECT_NE(call.find(R"("virk-test" 0 "" "Вирк" "Новое сообщение" ["default")"), std::string::npos) << call;

  ASSERT_TRUE(test::NotificationServer::invoke_action(2, "other"));
  ASSERT_TRUE(test::NotificationServer::invoke_action(2, "default"));
  ASSERT_TRUE(pump_until([&] { return !activations.empty(); }));
  // The same signal sent by anyone but the service is not a click.
  ASSERT_EQ(std::system("gdbus emit --session --object-path /org/freedesktop/Notifications "
                        "--signal org.freedesktop.Notifications.ActionInvoked 1 default"),
            0);
  ASSERT_TRUE(test::NotificationServer::invoke_action(7, "default"));  // not one of ours
  ASSERT_TRUE(test::NotificationServer::invoke_action(1, "default"));
  ASSERT_TRUE(pump_until([&] { return activations.size() == 2; }));
  pump_until([] { return false; }, {}, 200ms);
  EXPECT_EQ(activations, (std::vector<std::pair<std::int32_t, std::string>>{{42, "tap"}, {41, "tap"}}));
}

// The whole click path: a new message event, the notification on the server, a click emitted by the
// server, the confirmation request, the window brought forward and "notification_open" sent.
class DbusNotifierClickPathTest : public DbusNotifierTest {
 protected:
  void SetUp() override {
    DbusNotifierTest::SetUp();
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
    (void)hub_->realtime_slot().next_realtime_epoch();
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
        [&] {
          return requests_ == 1 && hub_->notification_state().notification_permits().available() ==
                                       integrations::NotificationState::kNotificationPermits;
        },
        [&] { window_->run_deferred(); }));
  }

  static boost::asio::awaitable<Result<gateway::GatewayReply>> answer(DbusNotifierClickPathTest* self,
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

TEST_F(DbusNotifierClickPathTest, AClickOpensTheConfirmedMessage) {
  offer_and_click(R"({"messages":[{"chat_id":"c1","message_id":"m1","sequence":5}]})");
  EXPECT_EQ(window_->ops, (std::vector<WindowOp>{WindowOp::unminimize, WindowOp::show, WindowOp::focus}));
  EXPECT_EQ(port_->summary(), std::vector<std::string>{"open 1 c1/m1/5"});
}

TEST_F(DbusNotifierClickPathTest, AClickOnADeletedMessageChangesNothing) {
  offer_and_click(R"({"messages":[{"chat_id":"c1","message_id":"m1","sequence":5,"deleted_at":"2025-01-01T00:00:00Z"}]})");
  EXPECT_TRUE(window_->ops.empty());
  EXPECT_TRUE(port_->messages().empty());
}

// ---- a notification server that never answers ----------------------------------------------------

// Owns the notification service's name on the session bus and drops every call made to it, counting the
// Notify calls. The name is given up when the object goes.
class SilentNotificationServer {
 public:
  SilentNotificationServer() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) return;
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (connection_ == nullptr) return;
    g_dbus_connection_add_filter(connection_, drop_calls, &notify_calls_, nullptr);
    constexpr guint32 kDoNotQueue = 4;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    ready_ = result == 1;  // the primary owner
  }
  ~SilentNotificationServer() {
    if (connection_ == nullptr) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  SilentNotificationServer(const SilentNotificationServer&) = delete;
  SilentNotificationServer& operator=(const SilentNotificationServer&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] int notify_calls() const { return notify_calls_.load(); }

 private:
  // GDBus's worker thread: every incoming call is dropped before anything could answer it.
  static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    if (g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0) ++*static_cast<std::atomic<int>*>(data);
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* connection_ = nullptr;
  std::atomic<int> notify_calls_{0};
  bool ready_ = false;
};

TEST(DbusNotifierSilentService, AShowTheServiceNeverAnswersCountsAsNotShownOnceItsBoundHasPassed) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs tests/with-desktop.sh";
  SilentNotificationServer server;
  ASSERT_TRUE(server.ready());
  const auto notifier = platform::linux_host::make_dbus_notifier({"virk-test", 300ms});
  std::optional<bool> shown;  // main thread only
  notifier->show(1, "Вирк", "Новое сообщение", [&](bool ok) { shown = ok; });
  ASSERT_TRUE(pump_until([&] { return shown.has_value(); }));
  EXPECT_FALSE(*shown);
  EXPECT_EQ(server.notify_calls(), 1);
}

// The whole program's pieces with four notifications hanging on a server that never answers: the
// session's vault, marker and keyring steps run on the runtime's blocking pool under the session lock,
// and a sign-in, a refresh and a restore must not wait for the notifications. The time each takes is
// printed.
class NotificationsBesideTheSessionOnTheDesktop : public test::SessionFixture {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs tests/with-desktop.sh";
    ASSERT_TRUE(server_.ready());
    // The real keyring when tests/with-keyring.sh provides one.
    if (std::getenv("KIVRA_TEST_KEYRING_PASSWORD") != nullptr) {
      keyring_ = platform::linux_host::make_secret_service_protector({"ru.tovin.messenger.virk.test.SessionKey", 5s});
      open_state(300ms, keyring_);
    }
  }
  void TearDown() override {
    runtime_.stop();
    if (keyring_ && state_) (void)keyring_->remove_key(state_->realm());
  }

  // Runs `work` on the runtime while this thread keeps the main loop going; its duration.
  template <typename T>
  std::optional<std::pair<T, std::chrono::milliseconds>> timed(boost::asio::awaitable<T> work) {
    const auto start = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, [&] { return runtime_.block_on(std::move(work)); });
    if (!pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, {}, 60s)) return std::nullopt;
    auto result = done.get();
    if (!result) return std::nullopt;
    return std::pair(std::move(*result), std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start));
  }

  SilentNotificationServer server_;
  std::shared_ptr<platform::DataProtector> keyring_;
  GlibMainThread main_;
  std::shared_ptr<platform::Notifier> notifier_ = platform::linux_host::make_dbus_notifier({"virk-test", 120s});
  std::shared_ptr<integrations::IntegrationRuntime> hub_ = integrations::create_integrations();
  std::shared_ptr<test::FakeWindow> window_ = std::make_shared<test::FakeWindow>("main", test::kLocalPage);
  std::shared_ptr<integrations::EventChannel> channel_ =
      std::make_shared<integrations::EventChannel>(std::make_shared<test::RecordingPort>());
};

TEST_F(NotificationsBesideTheSessionOnTheDesktop, ASignInARefreshAndARestoreDoNotWaitForThem) {
  sign_in("acc_a", true);
  const auto scope = runtime_.block_on(state_->require_session());
  ASSERT_TRUE(scope && *scope);
  hub_->set_services(integrations::IntegrationServices{&runtime_, &main_, notifier_});
  (void)hub_->realtime_slot().next_realtime_epoch();
  integrations::DesktopContext context;
  context.notifications_enabled = true;
  const auto& state = *state_;
  ASSERT_TRUE(hub_->store_desktop_context(**scope, context, [&state](const session::SessionScope& current) {
    return state.session_is_current(current);
  }));
  for (const char* id : {"m1", "m2", "m3", "m4"}) {
    integrations::NotificationSource source{hub_, window_, channel_, **scope, state_, {}};
    source.settings.timings.show_wait = 120s;
    auto event = integrations::parse_realtime_event(R"({"type":"message.created","chat_id":"c1","message_id":")" +
                                                    std::string(id) + R"(","sender_user_id":"friend","sequence":5})");
    ASSERT_TRUE(event);
    auto decided = std::async(std::launch::async, [&] {
      return runtime_.block_on(integrations::maybe_notify_new_message(source, *event)).has_value();
    });
    ASSERT_TRUE(pump_until([&] { return decided.wait_for(0ms) == std::future_status::ready; }));
    ASSERT_TRUE(decided.get());
  }
  ASSERT_TRUE(pump_until([&] { return server_.notify_calls() == 4; }));
  EXPECT_EQ(hub_->notification_state().notification_permits().available(), 0u);

  const auto before = snapshot();
  const auto refresh = timed(session::refresh_session(
      *state_, session::AccessGrant{before.record->access_token, before.generation, before.revision}));
  ASSERT_TRUE(refresh && refresh->first) << "refresh";
  const auto sign_in = timed(test::run_prepared(
      *state_, test::request_of(test::login_request("acc_b", true))));
  ASSERT_TRUE(sign_in && sign_in->first) << "sign-in";
  // The next start: the notification tasks ended with the sign-in and let the old state go.
  ASSERT_TRUE(pump_until([&] { return hub_->notification_state().notification_permits().available() == 4; }));
  open_state(300ms, keyring_);
  const auto restore = timed(session::restore_session(*state_));
  ASSERT_TRUE(restore && restore->first) << "restore";
  ASSERT_TRUE(restore->first->session.has_value());
  EXPECT_EQ(server_.notify_calls(), 4);  // never answered

  std::printf("with four notifications hanging (%s): refresh %lld ms, sign-in %lld ms, restore %lld ms\n",
              keyring_ ? "gnome-keyring" : "in-memory protector", static_cast<long long>(refresh->second.count()),
              static_cast<long long>(sign_in->second.count()), static_cast<long long>(restore->second.count()));
  RecordProperty("refresh_ms", static_cast<int>(refresh->second.count()));
  RecordProperty("sign_in_ms", static_cast<int>(sign_in->second.count()));
  RecordProperty("restore_ms", static_cast<int>(restore->second.count()));
}

}  // namespace
}  // namespace kivra
