// The realtime side of the development gateway: the WebSocket links on `/v1/ws`, one per session (a new
// link of a session replaces the old one), each getting the events of its account as text frames in the
// order they happened, and a ping every `ping_interval` so a quiet link stays alive.
//
// Test controls act on every link: drop (the TCP connection closes at once, without a closing
// handshake), stall (nothing, pings included, is written for a while; events wait and follow after) and
// flood (many events at once).
//
// Threading: everything here runs on the server's one I/O thread; the owner posts calls from elsewhere.
// `on_count` is told the number of open links whenever it changes (on that thread).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dev_gateway/effects.h"
#include "dev_gateway/service.h"

namespace kivra::dev_gateway {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using WebSocket = boost::beast::websocket::stream<TlsStream>;

class RealtimeHub {
 public:
  RealtimeHub(boost::asio::io_context& io, std::chrono::milliseconds ping_interval,
              std::function<void(std::size_t)> on_count);
  RealtimeHub(const RealtimeHub&) = delete;
  RealtimeHub& operator=(const RealtimeHub&) = delete;

  // Takes over an authorized upgrade of `owner`: the link counts (and collects its events) from here on,
  // closing any earlier link of the same session, and its frames follow the 101 answer.
  void accept(std::shared_ptr<WebSocket> socket, LinkOwner owner,
              boost::beast::http::request<boost::beast::http::string_body> upgrade);

  void publish(const Event& event);
  void end_sessions(const std::vector<std::string>& session_ids);

  void drop_all();
  void stall_all(std::chrono::milliseconds duration);
  // `count` copies of the text each account's links get (accounts without a text get nothing).
  void flood(const std::map<std::string, std::string>& text_by_account, std::size_t count);

  // Closes every link (the server stops).
  void close_all();

  [[nodiscard]] std::vector<LinkOwner> owners() const;

 private:
  struct Link;
  void forget(const std::shared_ptr<Link>& link);

  boost::asio::io_context& io_;
  const std::chrono::milliseconds ping_interval_;
  const std::function<void(std::size_t)> on_count_;
  std::map<std::string, std::shared_ptr<Link>> links_;  // by session id
};

}  // namespace kivra::dev_gateway
