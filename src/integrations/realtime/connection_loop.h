// The realtime connection loop: keeps one WebSocket to the gateway's realtime endpoint for the task's
// session, reconnects with back-off, and keeps the page consistent through the epoch handshake.
//
// After every new connection, and after every overflow of its holding queue, the loop draws a new epoch
// and sends "reconcile"; it holds events back until the page confirms that epoch with realtime_ready
// (at most 128 events and 8 MiB of frame text, else a new epoch), then sends "connected", the held-back
// events and each further event at once, numbered by `order` from 1 within the epoch. A text frame over
// 8 MiB always opens a new epoch. Every accepted event is first offered to the microphone check (the
// active chat removed or closed drops any recording) and to the new-message notifications.
//
// The page's own backlog is bounded the same way: an event is forwarded only while the frames waiting
// for the page (the channel's waiting bytes) leave room for it within 8 MiB, or when nothing waits. A
// page that falls further behind gets a new epoch instead: the frames already handed over still reach it
// in order, then "reconcile" makes it reload, and events are held back again until it confirms.
//
// Failures (token, endpoint, connect within 5 s, an upgrade refused, no confirmation within 15 s of a
// "reconcile" -- counted on from when nothing more waits for the page, if frames handed over before the
// "reconcile" still waited for it when the 15 s had passed --, 40 s without any frame from the service,
// close, end of stream, a socket error) send
// "reconnecting" and lead to another attempt after a back-off of 300 ms that doubles up to 5 s and
// returns to 300 ms at every successful connection. A 401 answer to the upgrade leads to one token
// refresh (per successful connection) and an immediate retry without a status or a wait.
//
// The loop ends for good, without a message, when the session is no longer current or the window is no
// longer the local main window (checked before every attempt, every pass and every send), when the
// task was stopped or replaced (it draws no epoch then), or when a message could not be handed over.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/result.h"
#include "integrations/realtime/event_channel.h"
#include "integrations/integration_runtime.h"
#include "integrations/realtime/notifications.h"
#include "platform/window.h"
#include "session/token_refresh.h"
#include "session/session_scope.h"
#include "session/session_state.h"

namespace kivra::integrations {

inline constexpr std::size_t kHeldEventLimit = 128;
inline constexpr std::size_t kHeldByteBudget = 8388608;      // 8 MiB of frame text
inline constexpr std::size_t kDirectFrameLimit = 8388608;    // largest text frame forwarded as an event
inline constexpr std::size_t kPageBacklogBudget = 8388608;   // frame text that may wait for the page

struct RealtimeTimings {
  std::chrono::steady_clock::duration initial_backoff = std::chrono::milliseconds(300);
  std::chrono::steady_clock::duration max_backoff = std::chrono::seconds(5);
  std::chrono::steady_clock::duration connect = std::chrono::seconds(5);
  std::chrono::steady_clock::duration reconcile = std::chrono::seconds(15);
  std::chrono::steady_clock::duration idle = std::chrono::seconds(40);
};

// The session layer's token access, as the loop uses it.
struct SessionAccess {
  std::function<boost::asio::awaitable<Result<session::AccessGrant>>(session::SessionState&)> current_access_token;
  std::function<boost::asio::awaitable<Result<session::AccessGrant>>(session::SessionState&, session::AccessGrant)>
      refresh_session;
};

// current_access_token and refresh_session of the session layer.
[[nodiscard]] SessionAccess default_session_access();

struct RealtimeSettings {
  RealtimeTimings timings;
  SessionAccess access;  // an empty member: the session layer's own
  // The wait between a failure and the next attempt; empty: a plain sleep.
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> backoff_sleep;
  NotificationSettings notifications;
};

// Everything the realtime task holds for its whole life.
struct RealtimeTask {
  std::shared_ptr<integrations::IntegrationRuntime> hub;
  std::shared_ptr<session::SessionState> session;
  std::shared_ptr<platform::NativeWindow> window;  // the calling window of realtime_start
  std::shared_ptr<integrations::EventChannel> channel;      // the page's event channel
  session::SessionScope scope;
  std::uint64_t lease = 0;  // the hub's realtime lease of this task
  RealtimeSettings settings;
};

// The loop. Returns when it has ended for good. Runs in the realtime task (on its lane); cancelling
// it drops the socket at once.
[[nodiscard]] boost::asio::awaitable<void> run_realtime_connection(const RealtimeTask& task);

}  // namespace kivra::integrations
