// What the realtime and notification tests share: fake token access with counters, and a harness that
// wires the fakes of realtime_fakes.h to a signed-in session state whose gateway is a
// `FakeRealtimeServer`.
#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/notify.h"
#include "base/async/runtime.h"
#include "gateway/configuration.h"
#include "integrations/desktop_state.h"
#include "integrations/integration_runtime.h"
#include "integrations/realtime/realtime_task.h"
#include "platform/channel.h"
#include "platform/main_thread.h"
#include "platform/notifier.h"
#include "session/session_state.h"
#include "support/peers/fake_realtime_server.h"
#include "support/fakes/fake_window.h"
#include "support/fakes/realtime_fakes.h"
#include "support/fakes/temp_dir.h"
#include "support/peers/test_pki.h"

namespace kivra::test {

using namespace std::chrono_literals;

// Token access for the loop without the session layer's exchanges: the current token, one renewed token
// per refresh, and counters.
struct FakeTokens {
  std::mutex mutex;
  std::vector<std::string> tokens{"t1"};  // the current token is the last; a refresh appends "t<n+1>"
  std::size_t refreshes = 0;
  std::vector<std::chrono::steady_clock::time_point> reads;  // when each token was asked for
  std::optional<Code> token_error;
  std::optional<Code> refresh_error;

  std::string current() {
    std::lock_guard lock(mutex);
    return tokens.back();
  }
  void set_token_error(std::optional<Code> error) {
    std::lock_guard lock(mutex);
    token_error = error;
  }
  std::vector<std::chrono::steady_clock::time_point> read_times() {
    std::lock_guard lock(mutex);
    return reads;
  }
  std::size_t refresh_count() {
    std::lock_guard lock(mutex);
    return refreshes;
  }

  static boost::asio::awaitable<Result<session::AccessGrant>> read(std::shared_ptr<FakeTokens> self) {
    std::lock_guard lock(self->mutex);
    self->reads.push_back(std::chrono::steady_clock::now());
    if (self->token_error) co_return fail(*self->token_error);
    co_return session::AccessGrant{self->tokens.back(), 1, self->tokens.size()};
  }
  static boost::asio::awaitable<Result<session::AccessGrant>> refresh(std::shared_ptr<FakeTokens> self) {
    std::lock_guard lock(self->mutex);
    ++self->refreshes;
    if (self->refresh_error) co_return fail(*self->refresh_error);
    self->tokens.push_back("t" + std::to_string(self->tokens.size() + 1));
    co_return session::AccessGrant{self->tokens.back(), 1, self->tokens.size()};
  }

  static integrations::SessionAccess access(const std::shared_ptr<FakeTokens>& tokens) {
    integrations::SessionAccess access;
    access.current_access_token = [tokens](session::SessionState&) { return read(tokens); };
    access.refresh_session = [tokens](session::SessionState&, session::AccessGrant) { return refresh(tokens); };
    return access;
  }
};

// A signed-in session whose gateway is a FakeRealtimeServer, a hub with its services, the main window
// and the page's channel. Timings are short; the back-off waits are recorded.
class RealtimeHarness {
 public:
  RealtimeHarness() {
    const auto ca_file = temp.path() / "ca.pem";
    std::ofstream(ca_file) << test::shared_test_pki().ca.certificate_pem;
    auto origin = gateway::parse_gateway_origin(server.origin());
    auto configuration = gateway::build_gateway_client(*origin, ca_file);
    if (!configuration) throw std::runtime_error("gateway configuration");
    auto opened = session::open_session_state(*configuration, temp.path() / "profile");
    if (!opened) throw std::runtime_error("session state");
    session = *opened;
    hub->set_services(integrations::IntegrationServices{&runtime, &main, notifier});
    main.set_after_each([window = window] { window->run_deferred(); });
    state.integrations = hub;
    state.gateway = session;
  }
  ~RealtimeHarness() { runtime.stop(); }

  // Installs a signed-in session for `account` (a new generation) and returns its scope.
  session::SessionScope sign_in(const std::string& account = "me") {
    return *runtime.block_on([](session::SessionState& state, std::string id) -> boost::asio::awaitable<session::SessionScope> {
      auto locked = co_await state.lock();
      session::SessionRecord record;
      record.account_id = id;
      state.replace_session(locked, std::move(record));
      co_return session::SessionScope{state.realm(), id, state.generation(locked)};
    }(*session, account));
  }
  void sign_out() {
    (void)runtime.block_on([](session::SessionState& state) -> boost::asio::awaitable<void> {
      auto locked = co_await state.lock();
      state.replace_session(locked, std::nullopt);
    }(*session));
  }

  // Short timings, the fake tokens, and back-off waits recorded (each lasting `backoff_pause`).
  integrations::RealtimeSettings settings() {
    integrations::RealtimeSettings settings;
    settings.timings.connect = 2s;
    settings.timings.reconcile = 10s;
    settings.timings.idle = 10s;
    settings.access = FakeTokens::access(tokens);
    settings.backoff_sleep = [waits = backoff_waits](std::chrono::steady_clock::duration wait) {
      return Waits::wait(waits, wait);
    };
    settings.notifications.timings.click_wait = 5s;
    settings.notifications.timings.dialog_wait = 20ms;
    return settings;
  }

  // realtime_start with `settings` and a fresh recording port; the port.
  std::shared_ptr<RecordingPort> start(integrations::RealtimeSettings settings) {
    auto port = std::make_shared<RecordingPort>();
    auto started = runtime.block_on(integrations::start_realtime(state, window, port, std::move(settings)));
    if (!started || !*started) throw std::runtime_error("realtime_start failed");
    return port;
  }

  // A started link up to its first "reconcile": the recording port and the server's end of the
  // connection. The peer is null when the server saw no connection or the reconcile did not come in time.
  struct Link {
    std::shared_ptr<RecordingPort> port;
    std::shared_ptr<RealtimePeer> peer;
  };
  [[nodiscard]] Link link(integrations::RealtimeSettings settings) {
    Link link{start(std::move(settings)), server.wait_for_peer(0)};
    if (link.peer && !link.port->wait_for_summary("reconcile 1")) link.peer = nullptr;
    return link;
  }

  // The page's realtime_ready.
  Result<void> confirm(std::uint64_t epoch) { return hub->realtime_slot().confirm_realtime_epoch(epoch); }

  // The page's side of a connection: waits for the "reconcile" of `epoch`, confirms it and waits for
  // "connected". False when a step did not happen in time.
  [[nodiscard]] bool connect_and_confirm(RecordingPort& port, std::uint64_t epoch = 1) {
    if (!port.wait_for_summary("reconcile " + std::to_string(epoch))) return false;
    if (!confirm(epoch)) return false;
    return port.wait_for_summary("status connected").has_value();
  }

  // The back-off waits asked for. Each lasts 1 ms, or, while `gated`, until the test calls proceed().
  struct Waits {
    static boost::asio::awaitable<void> wait(std::shared_ptr<Waits> self, std::chrono::steady_clock::duration wait) {
      {
        std::lock_guard lock(self->mutex);
        self->values.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
        self->changed.notify_all();
      }
      if (self->gated) {
        co_await self->gate.notified();
      } else {
        co_await async::sleep_for(1ms);
      }
    }
    void proceed() { gate.notify_one(); }
    std::vector<long long> get() {
      std::lock_guard lock(mutex);
      return values;
    }
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = 20s) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, limit, [&] { return values.size() >= count; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<long long> values;  // milliseconds, guarded by mutex
    std::atomic<bool> gated{false};
    async::Notify gate;
  };

  TempDir temp;
  test::FakeRealtimeServer server;
  std::shared_ptr<session::SessionState> session;
  std::shared_ptr<integrations::IntegrationRuntime> hub = integrations::create_integrations();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>("main", kLocalPage);
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  std::shared_ptr<Waits> backoff_waits = std::make_shared<Waits>();
  integrations::DesktopState state;
  ThreadMainThread main;
  async::Runtime runtime{4, 2};
};

}  // namespace kivra::test
