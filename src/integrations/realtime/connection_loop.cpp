#include "integrations/realtime/connection_loop.h"

#include <algorithm>
#include <deque>
#include <utility>
#include <variant>

#include "base/async/race.h"
#include "base/secret.h"
#include "gateway/configuration.h"
#include "integrations/realtime/realtime_socket.h"

namespace kivra::integrations {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// How often a reconcile deadline that came while frames still waited for the page is looked at again.
constexpr Clock::duration kPageDrainCheck = std::chrono::milliseconds(250);

// How one connection ended.
enum class ConnectionEnd {
  reconnect,  // the link failed: "reconnecting", back-off, another attempt
  for_good,   // the loop ends
};

// How one attempt ended, when it did not connect.
enum class AttemptEnd {
  retry_at_once,  // the upgrade was refused with 401 and the tokens were refreshed
  failed,         // "reconnecting", back-off
};

// An Authorization value that can stand in a request head: tab and visible ASCII with space only.
bool is_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

// The loop's view of its task: the checks and sends it repeats.
class Link {
 public:
  explicit Link(const RealtimeTask& task)
      : task_(task),
        access_(resolve_access(task.settings.access)),
        source_{task.hub, task.window, task.channel, task.scope, task.session, task.settings.notifications} {}

  [[nodiscard]] const RealtimeTask& task() const { return task_; }
  [[nodiscard]] const RealtimeTimings& timings() const { return task_.settings.timings; }
  [[nodiscard]] const SessionAccess& access() const { return access_; }
  [[nodiscard]] const NotificationSource& notification_source() const { return source_; }

  // The session is still the task's and the window still the local main window.
  [[nodiscard]] bool may_go_on() const {
    return task_.session->session_is_current(task_.scope) && is_local_main_window(*task_.window);
  }

  [[nodiscard]] bool send(RealtimeMessage message) const {
    return send_realtime_message(*task_.window, *task_.channel, task_.scope, std::move(message));
  }

  asio::awaitable<void> back_off(Clock::duration wait) const {
    if (task_.settings.backoff_sleep) {
      co_await task_.settings.backoff_sleep(wait);
    } else {
      co_await async::sleep_for(wait);
    }
  }

 private:
  static SessionAccess resolve_access(const SessionAccess& given) {
    SessionAccess access = default_session_access();
    if (given.current_access_token) access.current_access_token = given.current_access_token;
    if (given.refresh_session) access.refresh_session = given.refresh_session;
    return access;
  }

  const RealtimeTask& task_;
  SessionAccess access_;
  NotificationSource source_;
};

// One connection attempt: the token, the endpoint, the connect under its deadline, and the one refresh
// allowed per successful connection on a 401 answer.
asio::awaitable<std::variant<RealtimeSocket, AttemptEnd>> attempt(const Link& link, bool& refresh_used) {
  session::SessionState& state = *link.task().session;
  auto grant = co_await link.access().current_access_token(state);
  if (!grant) co_return AttemptEnd::failed;
  auto endpoint = gateway::realtime_endpoint(state.configuration());
  if (!endpoint) co_return AttemptEnd::failed;
  std::string authorization = "Bearer " + grant->access_token;
  const WipeOnExit wipe_authorization(authorization);
  if (!is_header_value(authorization)) co_return AttemptEnd::failed;

  const auto deadline = Clock::now() + link.timings().connect;
  auto result = co_await RealtimeSocket::connect(*endpoint, authorization, deadline);
  if (result) co_return std::move(*result);
  if (result.error() != ConnectFailure::unauthorized || refresh_used) co_return AttemptEnd::failed;
  refresh_used = true;
  auto renewed = co_await link.access().refresh_session(state, std::move(*grant));
  if (!renewed) co_return AttemptEnd::failed;
  co_return AttemptEnd::retry_at_once;
}

// One established connection, from its first "reconcile" until the link fails or the loop ends.
class Connection {
 public:
  Connection(const Link& link, RealtimeSocket& socket)
      : link_(link),
        hub_(*link.task().hub),
        socket_(socket),
        ready_receiver_(hub_.realtime_slot().ready_epoch().subscribe()) {}

  asio::awaitable<ConnectionEnd> run() {
    if (!open_epoch()) co_return ConnectionEnd::for_good;
    Clock::time_point idle_deadline;
    bool deadline_pass = false;
    for (;;) {
      if (!link_.may_go_on()) co_return ConnectionEnd::for_good;
      if (!ready_ && ready_receiver_.get_and_update() == epoch_) {
        ready_ = true;
        if (!link_.send(StatusMessage{RealtimeState::connected})) co_return ConnectionEnd::for_good;
        while (!queue_.empty()) {
          RealtimeEvent event = std::move(queue_.front());
          queue_.pop_front();
          if (!link_.send(EventMessage{epoch_, ++order_, std::move(event)})) co_return ConnectionEnd::for_good;
        }
        queued_bytes_ = 0;
      }

      // An item that has already arrived is taken without waiting (a burst costs no timers); the reconcile
      // deadline is then checked here, since no wait watches it. The idle limit is a wait of the loop's
      // own: Beast's idle timeout counts only the client's own pings as signs of life, and the client
      // sends none, while every ping of the service must count.
      SocketItem item;
      if (!ready_ && reconcile_expired()) co_return ConnectionEnd::reconnect;
      if (auto arrived = socket_.try_next()) {
        item = std::move(*arrived);
      } else if (ready_) {
        auto next = co_await socket_.next_within(link_.timings().idle);
        if (!next) co_return ConnectionEnd::reconnect;  // idle limit
        item = std::move(*next);
      } else {
        // A pass that only looked at the reconcile deadline again keeps the idle limit it had.
        if (!deadline_pass) idle_deadline = Clock::now() + link_.timings().idle;
        deadline_pass = false;
        auto next = co_await async::race(socket_.next(), async::sleep_until(idle_deadline),
                                         ready_receiver_.changed(), async::sleep_until(reconcile_deadline_));
        switch (next.index()) {
          case 0:
            item = std::move(std::get<0>(next));
            break;
          case 2:
            if (!std::get<2>(next)) co_return ConnectionEnd::reconnect;  // the hub is gone
            continue;                                                   // the watch moved: next pass
          case 3:
            if (reconcile_expired()) co_return ConnectionEnd::reconnect;
            deadline_pass = true;
            continue;  // the page has not had the "reconcile" for long enough yet
          default:
            co_return ConnectionEnd::reconnect;  // idle limit
        }
      }

      if (item.kind == SocketItem::Kind::closed || item.kind == SocketItem::Kind::failed) {
        co_return ConnectionEnd::reconnect;
      }
      // Pings (whose pongs are written by the socket), pongs and binary messages only start the next pass.
      if (item.kind != SocketItem::Kind::text) continue;
      const bool go_on = co_await on_text(std::move(item.text));
      if (!go_on) co_return ConnectionEnd::for_good;
    }
  }

 private:
  // A new epoch: queue emptied, order back to 0, "reconcile" sent. False when the loop must end.
  bool open_epoch() {
    // The task may have been stopped or replaced while it ran on to here: then it draws nothing.
    const auto epoch = hub_.realtime_slot().next_realtime_epoch_for(link_.task().lease);
    if (!epoch) return false;
    epoch_ = *epoch;
    queue_.clear();
    queued_bytes_ = 0;
    order_ = 0;
    ready_ = false;
    reconcile_deadline_ = Clock::now() + link_.timings().reconcile;
    page_was_behind_ = false;
    return link_.send(ReconcileMessage{epoch_});
  }

  // Whether the page has had the "reconcile" for the whole reconcile time without confirming it. The
  // time counts from the "reconcile", but a page that is still taking frames handed over before it (up
  // to the page's backlog budget, which a slow page under load may need longer than that to take) has
  // not seen it yet: while frames wait for the page at the deadline, the deadline is looked at again
  // after a short pause, and once nothing waits the page gets the whole reconcile time from then on.
  // A link that is alive is never dropped only because the page is slow to take what it was sent.
  [[nodiscard]] bool reconcile_expired() {
    const auto now = Clock::now();
    if (now < reconcile_deadline_) return false;
    if (link_.task().channel->waiting_bytes() > 0) {
      page_was_behind_ = true;
      reconcile_deadline_ = now + std::min(kPageDrainCheck, link_.timings().reconcile);
      return false;
    }
    if (page_was_behind_) {
      page_was_behind_ = false;
      reconcile_deadline_ = now + link_.timings().reconcile;
      return false;
    }
    return true;
  }

  // Whether the page takes its frames fast enough for one more event of `length` bytes: what waits for it
  // stays within the budget with the event, or nothing waits. Held-back events are sent without this
  // check when the page confirms: it confirms only after taking everything up to the "reconcile".
  [[nodiscard]] bool page_keeps_up(std::size_t length) const {
    const std::size_t waiting = link_.task().channel->waiting_bytes();
    return waiting == 0 || waiting <= kPageBacklogBudget - std::min(length, kPageBacklogBudget);
  }

  // One text frame. False when the loop must end.
  asio::awaitable<bool> on_text(std::string text) {
    const std::size_t length = text.size();
    auto event = parse_realtime_event(text);
    if (!event) co_return true;
    const RealtimeTask& task = link_.task();
    // Only the two conversation-ending types can end the active chat: the others skip the context's lock.
    const std::string_view type = event->type();
    const bool may_end_chat = type == "conversation.removed" || type == "conversation.closed";
    if (may_end_chat && event_ends_active_chat(*event, hub_.desktop_context_for_scope(task.scope))) {
      hub_.disarm_microphone();
    }
    co_await maybe_notify_new_message(link_.notification_source(), *event);

    if (length <= kDirectFrameLimit && ready_) {
      if (page_keeps_up(length)) co_return link_.send(EventMessage{epoch_, ++order_, std::move(*event)});
      // The page is too far behind: rather than let its backlog grow, it reloads, as after an overflow.
      co_return open_epoch();
    }
    const std::size_t room = kHeldByteBudget - std::min(kHeldByteBudget, queued_bytes_);
    if (queue_.size() < kHeldEventLimit && length <= room) {
      queued_bytes_ += length;
      queue_.push_back(std::move(*event));
      co_return true;
    }
    // Overflow: the held-back events and this one are lost; the page reloads instead.
    co_return open_epoch();
  }

  const Link& link_;
  integrations::IntegrationRuntime& hub_;
  RealtimeSocket& socket_;
  async::Watch<std::uint64_t>::Receiver ready_receiver_;
  std::uint64_t epoch_ = 0;
  bool ready_ = false;
  std::uint64_t order_ = 0;
  std::deque<RealtimeEvent> queue_;
  std::size_t queued_bytes_ = 0;
  Clock::time_point reconcile_deadline_;
  bool page_was_behind_ = false;  // frames still waited for the page when the reconcile deadline came
};

}  // namespace

SessionAccess default_session_access() {
  SessionAccess access;
  access.current_access_token = [](session::SessionState& state) { return session::current_access_token(state); };
  access.refresh_session = [](session::SessionState& state, session::AccessGrant seen) {
    return session::refresh_session(state, std::move(seen));
  };
  return access;
}

asio::awaitable<void> run_realtime_connection(const RealtimeTask& task) {
  const Link link(task);
  Clock::duration backoff = link.timings().initial_backoff;
  bool refresh_used = false;
  for (;;) {
    if (!link.may_go_on()) co_return;
    auto attempted = co_await attempt(link, refresh_used);
    if (auto* end = std::get_if<AttemptEnd>(&attempted); end != nullptr && *end == AttemptEnd::retry_at_once) continue;
    if (auto* socket = std::get_if<RealtimeSocket>(&attempted)) {
      refresh_used = false;
      backoff = link.timings().initial_backoff;
      RealtimeSocket connected = std::move(*socket);
      Connection connection(link, connected);
      const ConnectionEnd end = co_await connection.run();
      if (end == ConnectionEnd::for_good) co_return;
    }
    // The socket, the queue and the ready receiver are gone by now.
    attempted = AttemptEnd::failed;
    if (!link.send(StatusMessage{RealtimeState::reconnecting})) co_return;
    co_await link.back_off(backoff);
    backoff = std::min(backoff * 2, link.timings().max_backoff);
  }
}

}  // namespace kivra::integrations
