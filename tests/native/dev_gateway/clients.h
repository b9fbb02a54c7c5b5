// Clients of the development gateway for its tests: requests answered in process (`Client`, the
// service's own checks included, no network), and over the network a plain HTTPS request and a realtime
// link (`TestLink`), both trusting only the test PKI's authority.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dev_gateway/gateway.h"

namespace kivra::test {

struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  boost::json::value json;  // the body parsed, null when it is not JSON
  std::vector<std::pair<std::string, std::string>> headers;

  // The body's `error`, or "".
  [[nodiscard]] std::string error() const;
  [[nodiscard]] const boost::json::value& at(std::string_view key) const { return json.as_object().at(key); }
  [[nodiscard]] std::string text(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// One signed-in account (or nobody) talking to the gateway in process.
class Client {
 public:
  explicit Client(dev_gateway::DevGateway& gateway) : gateway_(gateway) {}

  // Signs in (the access token is kept for what follows); answers the login's answer.
  Answer sign_in(std::string_view identifier, std::string_view password);
  void set_token(std::string token) { token_ = std::move(token); }
  [[nodiscard]] const std::string& token() const { return token_; }
  [[nodiscard]] const std::string& refresh_token() const { return refresh_; }

  Answer get(std::string_view target);
  Answer del(std::string_view target);
  // No body (and no Content-Type) when `json` is empty.
  Answer post(std::string_view target, std::string_view json = "");
  Answer put(std::string_view target, std::string_view json);
  Answer patch(std::string_view target, std::string_view json);
  // Any request; the bearer token is added when one is kept.
  Answer send(std::string_view method, std::string_view target, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {});

 private:
  dev_gateway::DevGateway& gateway_;
  std::string token_;
  std::string refresh_;
};

// One request over HTTPS on a fresh connection (`raw` is written as it stands, a whole HTTP/1.1
// request); the reply, or status 0 when the connection ended without one.
Answer raw_https(const std::string& origin, const std::string& raw);

// A realtime link to the gateway's `/v1/ws`.
class TestLink {
 public:
  // Opens the link with "Authorization: Bearer <token>" (no header for an empty token). `status` is 101
  // for an open link, else the status the upgrade was answered with (0 when nothing came).
  static std::unique_ptr<TestLink> open(const std::string& origin, std::string_view token, unsigned& status);
  ~TestLink();

  // The next text frame within `timeout`; nothing when none came, or the link ended.
  std::optional<std::string> next_text(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next text frame whose JSON `type` is `type` (others are skipped).
  std::optional<boost::json::value> next_event(std::string_view type,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads whatever has already arrived on the link (texts are kept for `next_text`), without waiting for
  // more.
  void read_arrived();
  // Pings received so far (they are answered by the WebSocket layer).
  [[nodiscard]] std::size_t pings() const { return pings_.load(); }
  // Pings this side read from `from` until before `to` (by the time it read them, which is never earlier
  // than the time they were written).
  [[nodiscard]] std::size_t pings_read_between(std::chrono::steady_clock::time_point from,
                                               std::chrono::steady_clock::time_point to) const;
  // Whether the server ended the link (a close frame, or the connection closed).
  [[nodiscard]] bool ended() const { return ended_; }

 private:
  struct Impl;
  explicit TestLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::atomic<std::size_t> pings_{0};
  std::vector<std::chrono::steady_clock::time_point> ping_times_;  // the reading thread's only
  bool ended_ = false;
};

// `text` as a JSON string, quotes and escapes included.
std::string json_string(std::string_view text);

}  // namespace kivra::test
