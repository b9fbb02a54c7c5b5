// A notification service that never answers must hold up only its own notifications: the session's
// vault, marker and keyring steps (which run on the runtime's blocking pool under the session lock) go on
// while every notification permit is taken by a show that is still waiting for its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "integrations/realtime/event_channel.h"
#include "integrations/integration_runtime.h"
#include "integrations/realtime/notifications.h"
#include "support/peers/session_fixture.h"
#include "session/token_refresh.h"
#include "session/restore.h"
#include "support/fakes/fake_window.h"
#include "support/fakes/realtime_fakes.h"

namespace kivra::integrations {
namespace {

using namespace std::chrono_literals;
using namespace kivra::test;

class NotificationsBesideTheSession : public SessionFixture {
 protected:
  ~NotificationsBesideTheSession() override { runtime_.stop(); }

  // A signed-in, remembered session whose page wants notifications, and a hub served by the same
  // runtime (and so the same blocking pool) as the session.
  session::SessionScope prepare() {
    sign_in("acc_a", true);
    auto scope = runtime_.block_on(state_->require_session());
    EXPECT_TRUE(scope && *scope);
    hub_->set_services(integrations::IntegrationServices{&runtime_, &main_, notifier_});
    (void)hub_->realtime_slot().next_realtime_epoch();
    integrations::DesktopContext context;
    context.notifications_enabled = true;
    const auto& state = *state_;
    EXPECT_TRUE(hub_->store_desktop_context(**scope, context, [&state](const session::SessionScope& current) {
      return state.session_is_current(current);
    }));
    return **scope;
  }

  void offer(const session::SessionScope& scope, const std::string& message_id) {
    NotificationSource source{hub_, window_, channel_, scope, state_, {}};
    source.settings.timings.show_wait = 60s;  // the service's silence outlasts the test
    auto event = parse_realtime_event(R"({"type":"message.created","chat_id":"c1","message_id":")" + message_id +
                                      R"(","sender_user_id":"friend","sequence":5})");
    ASSERT_TRUE(event);
    ASSERT_TRUE(runtime_.block_on(maybe_notify_new_message(source, *event)));
  }

  // Runs `work` on the runtime; nothing when it has not ended within `limit` (the waiting thread is then
  // left to end with the runtime).
  template <typename T>
  std::optional<T> within(asio::awaitable<T> work, std::chrono::seconds limit = 10s) {
    auto done = std::make_shared<std::promise<std::optional<T>>>();
    auto answer = done->get_future();
    std::thread([this, done, work = std::move(work)]() mutable {
      done->set_value(runtime_.block_on(std::move(work)));
    }).detach();
    if (answer.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after " << limit.count() << " s";
      return std::nullopt;
    }
    return answer.get();
  }

  kivra::test::ThreadMainThread main_;
  std::shared_ptr<kivra::test::FakeNotifier> notifier_ = std::make_shared<kivra::test::FakeNotifier>();
  std::shared_ptr<integrations::IntegrationRuntime> hub_ = integrations::create_integrations();
  std::shared_ptr<kivra::test::FakeWindow> window_ =
      std::make_shared<kivra::test::FakeWindow>("main", kivra::test::kLocalPage);
  std::shared_ptr<integrations::EventChannel> channel_ =
      std::make_shared<integrations::EventChannel>(std::make_shared<kivra::test::RecordingPort>());
};

TEST_F(NotificationsBesideTheSession, FourUnansweredNotificationsHoldUpNoSessionChange) {
  const auto scope = prepare();
  notifier_->silent = true;
  for (const char* id : {"m1", "m2", "m3", "m4"}) offer(scope, id);
  ASSERT_TRUE(notifier_->wait_for_shown(4));
  EXPECT_EQ(hub_->notification_state().notification_permits().available(), 0u);

  // A refresh of the remembered session: marker, exchange, vault.
  const auto before = snapshot();
  const auto refreshed = within(session::refresh_session(
      *state_, session::AccessGrant{before.record->access_token, before.generation, before.revision}));
  ASSERT_TRUE(refreshed && *refreshed) << "refresh";

  // A sign-in over it: marker, exchange, vault, install.
  const auto signed_in = within(run_prepared(*state_, request_of(login_request("acc_b", true))));
  ASSERT_TRUE(signed_in && *signed_in) << "sign-in";
  EXPECT_EQ((*signed_in)->status, 200);

  // A restore, as at the next start: marker, vault, keyring, exchange, vault. The sign-in ended the
  // notification tasks; once they have let the old state go, its instance lock is free again.
  const auto& permits = hub_->notification_state().notification_permits();
  for (int i = 0; i < 2000 && permits.available() < 4; ++i) std::this_thread::sleep_for(5ms);
  open_state(300ms);
  ASSERT_TRUE(state_);
  const auto restored = within(session::restore_session(*state_));
  ASSERT_TRUE(restored && *restored) << "restore";
  ASSERT_TRUE((*restored)->session.has_value());
  EXPECT_EQ((*restored)->session->account_id, "acc_b");

  // None of them waited for the notifications, which are all still unanswered (the sign-in ended their
  // tasks; the service never said a word).
  EXPECT_EQ(notifier_->unanswered(), 4u);
}

}  // namespace
}  // namespace kivra::integrations
