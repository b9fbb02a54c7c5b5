/*
 * Keeps one WebSocket link per session id and sends each event's text to the links whose account
 * the event names. Each Link puts its frames in a queue and writes them one at a time: nothing is
 * written before the upgrade is accepted or while a stall lasts. Pending read, timer and write
 * handlers each hold a shared pointer to the link, so it outlives its removal from the map until
 * its last handler runs. shut closes the socket and asks the hub to forget the link, and the count
 * callback hears the map size after each insertion or removal.
 */
#include "dev_gateway/realtime_hub.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <deque>

namespace kivra::dev_gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// One link. Lives as long as a pending operation or the hub's map holds it.
struct RealtimeHub::Link : std::enable_shared_from_this<RealtimeHub::Link> {
  enum class Kind { text, ping, close };
  struct Op {
    Kind kind = Kind::text;
    // Shared by every link that gets the same event. The write handler captures it so the bytes
    // stay valid until the write completes.
    std::shared_ptr<const std::string> text;
  };

  Link(RealtimeHub& hub, std::shared_ptr<WebSocket> socket, LinkOwner owner)
      : hub(hub), ws(std::move(socket)), owner(std::move(owner)), ping_timer(hub.io_), stall_timer(hub.io_) {}

  RealtimeHub& hub;
  std::shared_ptr<WebSocket> ws;
  LinkOwner owner;
  std::deque<Op> ops;
  // Keeps at most one write, ping or close outstanding on the stream; the next queued op starts
  // only from that op's completion handler.
  bool writing = false;
  bool accepted = false;  // frames wait for the 101 answer
  bool stalled = false;
  bool closed = false;
  asio::steady_timer ping_timer;
  asio::steady_timer stall_timer;
  beast::flat_buffer read_buffer;

  void start(boost::beast::http::request<boost::beast::http::string_body> upgrade) {
    // The upgrade request is moved to the heap and captured by the handler, so it outlives the
    // asynchronous accept that reads it.
    auto request = std::make_shared<decltype(upgrade)>(std::move(upgrade));
    ws->async_accept(*request, [self = shared_from_this(), request](error_code ec) {
      if (ec) return self->shut();
      // accepted is set before write_next, so events published while the handshake ran go out
      // first, in their original order.
      self->accepted = true;
      self->read_next();
      self->schedule_ping();
      self->write_next();
    });
  }

  void send(Op op) {
    if (closed) return;
    ops.push_back(std::move(op));
    write_next();
  }

  void write_next() {
    if (writing || !accepted || stalled || closed || ops.empty()) return;
    Op op = std::move(ops.front());
    ops.pop_front();
    writing = true;
    auto self = shared_from_this();
    switch (op.kind) {
      case Kind::text:
        // Marks the next frame as text rather than binary.
        ws->text(true);
        ws->async_write(asio::buffer(*op.text), [self, text = op.text](error_code ec, std::size_t) {
          self->written(ec);
        });
        return;
      case Kind::ping:
        ws->async_ping(websocket::ping_data("keepalive"), [self](error_code ec) { self->written(ec); });
        return;
      case Kind::close:
        // The close frame waits behind every frame already queued. The link is shut whatever the
        // outcome, so writing is never reset afterwards.
        ws->async_close(websocket::close_code::policy_error, [self](error_code) { self->shut(); });
        return;
    }
  }

  void written(error_code ec) {
    writing = false;
    if (ec) return shut();
    write_next();
  }

  void read_next() {
    // Keeps one read pending for the link's lifetime, so a peer close or a socket error reaches
    // shut even when nothing is being written.
    ws->async_read(read_buffer, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->shut();
      // The client has nothing to say; whatever it sends is read and dropped.
      self->read_buffer.consume(self->read_buffer.size());
      self->read_next();
    });
  }

  void schedule_ping() {
    ping_timer.expires_after(hub.ping_interval_);
    ping_timer.async_wait([self = shared_from_this()](error_code ec) {
      // A cancelled wait (from shut) ends the ping loop.
      if (ec || self->closed) return;
      // During a stall no ping is queued, but the timer keeps running, so pings resume once the
      // stall ends.
      if (!self->stalled) self->send(Op{Kind::ping, nullptr});
      self->schedule_ping();
    });
  }

  void stall(std::chrono::milliseconds duration) {
    if (closed) return;
    stalled = true;
    stall_timer.expires_after(duration);
    stall_timer.async_wait([self = shared_from_this()](error_code ec) {
      // A second stall restarts the timer: the earlier wait ends with an error and leaves stalled
      // set, so only the latest duration counts.
      if (ec) return;
      self->stalled = false;
      // Flushes the events that queued up during the stall.
      self->write_next();
    });
  }

  // The connection closes at once, without a closing handshake.
  void shut() {
    // shut runs once. Handlers of operations that fail because of the socket close call it again
    // and return here.
    if (closed) return;
    closed = true;
    ping_timer.cancel();
    stall_timer.cancel();
    error_code ignored;
    // Closes only the TCP socket, with no WebSocket or TLS closing handshake, so pending
    // operations complete with errors.
    beast::get_lowest_layer(*ws).socket().close(ignored);
    hub.forget(shared_from_this());
  }
};

RealtimeHub::RealtimeHub(asio::io_context& io, std::chrono::milliseconds ping_interval,
                         std::function<void(std::size_t)> on_count)
    : io_(io), ping_interval_(ping_interval), on_count_(std::move(on_count)) {}

void RealtimeHub::accept(std::shared_ptr<WebSocket> socket, LinkOwner owner,
                         boost::beast::http::request<boost::beast::http::string_body> upgrade) {
  auto link = std::make_shared<Link>(*this, std::move(socket), std::move(owner));
  // The earlier link is erased before it is shut. Its forget call then finds no entry, and the
  // count is reported once, after the new link is stored.
  if (const auto earlier = links_.find(link->owner.session_id); earlier != links_.end()) {
    const auto replaced = earlier->second;
    links_.erase(earlier);
    replaced->shut();
  }
  links_[link->owner.session_id] = link;
  link->start(std::move(upgrade));
  if (on_count_) on_count_(links_.size());
}

void RealtimeHub::forget(const std::shared_ptr<Link>& link) {
  const auto found = links_.find(link->owner.session_id);
  // A replaced link that shuts later must not remove the link now stored under its session id.
  if (found == links_.end() || found->second != link) return;
  links_.erase(found);
  if (on_count_) on_count_(links_.size());
}

void RealtimeHub::publish(const Event& event) {
  for (const auto& [session, link] : links_) {
    for (const auto& account : event.accounts) {
      if (link->owner.account_id == account) {
        // The break sends each event to a link at most once, even if the event lists the account
        // twice.
        link->send(Link::Op{Link::Kind::text, event.text});
        break;
      }
    }
  }
}

void RealtimeHub::end_sessions(const std::vector<std::string>& session_ids) {
  for (const auto& id : session_ids) {
    if (const auto found = links_.find(id); found != links_.end()) {
      // Uses a close op rather than shut, so frames already queued for the session are still
      // delivered first.
      found->second->send(Link::Op{Link::Kind::close, nullptr});
    }
  }
}

void RealtimeHub::drop_all() {
  // Iterates a copy, because each shut calls forget, which erases from links_.
  const auto links = links_;
  for (const auto& [session, link] : links) link->shut();
}

void RealtimeHub::stall_all(std::chrono::milliseconds duration) {
  for (const auto& [session, link] : links_) link->stall(duration);
}

void RealtimeHub::flood(const std::map<std::string, std::string>& text_by_account, std::size_t count) {
  for (const auto& [session, link] : links_) {
    const auto text = text_by_account.find(link->owner.account_id);
    if (text == text_by_account.end()) continue;
    // One shared string per link, queued count times without further copies.
    const auto shared = std::make_shared<const std::string>(text->second);
    for (std::size_t i = 0; i < count; ++i) link->send(Link::Op{Link::Kind::text, shared});
  }
}

// The same abrupt close as drop_all; no closing handshake is sent.
void RealtimeHub::close_all() { drop_all(); }

std::vector<LinkOwner> RealtimeHub::owners() const {
  std::vector<LinkOwner> owners;
  for (const auto& [session, link] : links_) owners.push_back(link->owner);
  return owners;
}

}  // namespace kivra::dev_gateway
