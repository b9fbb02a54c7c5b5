// The development gateway: the in-memory messaging service (service.h) served over HTTPS on
// https://127.0.0.1:<ephemeral port> with a certificate of the test PKI, and its realtime link on
// `/v1/ws` of the same origin (realtime_hub.h), seeded with demo data (seed.h) and with the reply
// generator (reply_generator.h) answering after `reply_delay`. One I/O thread serves everything. It is
// what tools/run.sh starts for a person and what the whole-program tests sign in to. Nothing of it is
// part of the program.
//
// Transport rules beyond the service's: a body longer than its route allows is answered 413
// {"error":"payload_too_large"} and the connection closes; a connection idle for 120 s closes. A realtime
// upgrade needs "Authorization: Bearer <access token>" of a live session, else 401
// {"error":"unauthorized"}; another path or method for an upgrade is 404.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dev_gateway/call.h"
#include "dev_gateway/http.h"
#include "dev_gateway/seed.h"
#include "dev_gateway/service.h"

namespace kivra::test {
struct TestIdentity;
}

namespace kivra::dev_gateway {

struct DevGatewayOptions {
  ServiceOptions service;  // `issuer` is set to the gateway's origin
  bool seed = true;        // start with the demo data
  std::chrono::milliseconds ping_interval{20'000};
  std::chrono::milliseconds reply_delay{1'200};
  // One line per "mail", per request answered (method, path, status) and per generated reply. Called on
  // the I/O thread, never under the service's lock.
  std::function<void(const std::string&)> log;
  bool record_requests = false;                   // keep every request for `requests()` (tests)
  const test::TestIdentity* identity = nullptr;  // the certificate presented; default: the PKI's server
};

class DevGateway {
 public:
  explicit DevGateway(DevGatewayOptions options = {});
  ~DevGateway();
  DevGateway(const DevGateway&) = delete;
  DevGateway& operator=(const DevGateway&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "https://127.0.0.1:<port>"
  [[nodiscard]] std::string origin() const;
  // What the seed made (empty when started without it).
  [[nodiscard]] const SeedSummary& seed() const;
  [[nodiscard]] Service& service();

  // Answers `request` as if it had come over the network, effects (events, replies owed) included; only
  // the transport's own rules (body limits, idle connections) do not apply.
  [[nodiscard]] HttpReply handle(const HttpRequest& request);

  // Requests received, in arrival order (only while recording).
  [[nodiscard]] std::vector<HttpRequest> requests() const;
  // Sessions alive, and accounts.
  [[nodiscard]] std::size_t active_sessions();
  [[nodiscard]] std::size_t accounts();

  // ---- the realtime link ----
  [[nodiscard]] std::size_t realtime_links() const;
  bool wait_for_links(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Closes every link at once, without a closing handshake.
  void drop_links();
  // Writes nothing on any link, pings included, for `duration`; what happens meanwhile follows after.
  void stall_links(std::chrono::milliseconds duration);
  // Sends `count` events to every link at once: the account's receipt in its first listed conversation.
  void flood_links(std::size_t count);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivra::dev_gateway
