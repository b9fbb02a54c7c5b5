// A realm's session state wired as the program wires it, for the tests of the session operations: a
// private profile folder, the in-memory data protector, file calls that can fail a chosen step, the
// runtime's blocking pool, a settable clock, and the fake HTTPS gateway acting as the token service.
//
// The gateway issues unsigned test tokens (header.payload.signature, payload base64url JSON): login and
// registration_confirm answer a fresh pair for the account named by `identifier` (or `email`), the
// refresh endpoint answers a fresh pair for the identity of the presented refresh token (401 when that
// token does not decode as an unexpired refresh token), logout answers 200, and GET /v1/profile answers
// 200 with a body that nests token keys. Tests replace any route to script other answers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.h"
#include "base/base64.h"
#include "base/json_parse.h"
#include "gateway/exchange.h"
#include "gateway/prepare.h"
#include "gateway/request.h"
#include "session/runner.h"
#include "session/session_operations.h"
#include "session/session_state.h"
#include "session/tokens.h"
#include "session/vault.h"
#include "support/fakes/failing_file_calls.h"
#include "support/fakes/fake_data_protector.h"
#include "support/peers/fake_gateway.h"
#include "support/fakes/temp_dir.h"
#include "support/peers/test_pki.h"

namespace kivra::test {

namespace asio = boost::asio;
using gateway::GatewayReply;

inline constexpr std::uint64_t kStart = 1'700'000'000;
inline constexpr std::string_view kIssuer = "https://id.example";

struct Identity {
  std::string account;
  std::string session;
  std::string issuer = std::string(kIssuer);
};

// An unsigned token of the given claims; `serial` keeps every issued token distinct.
inline std::string make_token(const Identity& who, std::string_view use, std::uint64_t exp, std::uint64_t serial) {
  const std::string payload = R"({"sub":")" + who.account + R"(","sid":")" + who.session + R"(","iss":")" +
                              who.issuer + R"(","token_use":")" + std::string(use) +
                              R"(","exp":)" + std::to_string(exp) + R"(,"n":)" + std::to_string(serial) + "}";
  return "eyJhbGciOiJub25lIn0." + encode_base64url(payload) + ".c2ln";
}

struct IssuedPair {
  std::string access;
  std::string refresh;
  [[nodiscard]] std::string json() const {
    return R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"(","user":{"id":"u"}})";
  }
};

// The identity named by the claims of a refresh token, or nothing.
inline std::optional<Identity> identity_of(std::string_view refresh_token, std::uint64_t now) {
  auto claims = session::decode_token_claims(refresh_token, "refresh", now);
  if (!claims) return std::nullopt;
  return Identity{claims->sub, claims->sid, claims->iss};
}

// Whether any object inside `value` still holds a token key.
inline bool holds_token_key(const boost::json::value& value) {
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array) {
      if (holds_token_key(element)) return true;
    }
  }
  if (const auto* object = value.if_object()) {
    for (const auto& [key, inner] : *object) {
      if (key == "access_token" || key == "refresh_token" || key == "binary_upload_url") return true;
      if (holds_token_key(inner)) return true;
    }
  }
  return false;
}

// The mode dispatch of the runner, for driving the session modes directly.
inline asio::awaitable<Result<GatewayReply>> run_prepared(session::SessionState& state,
                                                          gateway::GatewayRequest request) {
  auto prepared = gateway::prepare_gateway_request(request, state.configuration().origin);
  if (!prepared) co_return fail(prepared.error());
  switch (prepared->auth) {
    case gateway::AuthMode::public_: {
      auto reply = co_await gateway::send_gateway_request(state.configuration(), *prepared, std::nullopt);
      if (!reply) co_return fail(reply.error());
      co_return session::redact_gateway_response(std::move(*reply));
    }
    case gateway::AuthMode::bearer:
      co_return co_await session::run_bearer_operation(state, *prepared);
    case gateway::AuthMode::sign_in:
      co_return co_await session::run_sign_in_operation(state, *prepared);
    case gateway::AuthMode::sign_out:
      co_return co_await session::run_sign_out_operation(state, *prepared);
  }
  co_return fail(Code::internal_error);
}

inline gateway::GatewayRequest request_of(std::string_view json) {
  auto value = parse_json(json);
  EXPECT_TRUE(value.has_value()) << json;
  auto request = gateway::read_gateway_request(value ? *value : boost::json::value());
  EXPECT_TRUE(request.has_value()) << json;
  return request ? std::move(*request) : gateway::GatewayRequest{};
}

inline std::string login_request(std::string_view account, bool remember) {
  return R"({"operation":"login","body":{"identifier":")" + std::string(account) +
         R"(","password":"p"},"remember":)" + (remember ? "true" : "false") + "}";
}

inline constexpr std::string_view kProfileRequest = R"({"operation":"profile_get"})";
inline constexpr std::string_view kLogoutRequest = R"({"operation":"logout"})";

class SessionFixture : public ::testing::Test {
 protected:
  explicit SessionFixture(FakeGateway::Options gateway_options = {}, gateway::ExchangeTimings timings = {})
      : gateway_(gateway_options), timings_(timings) {
    route_token_service();
    open_state();
  }
  ~SessionFixture() override {
    runtime_.stop();
    state_.reset();
  }

  // Opens the realm's state in the profile folder, as a new start of the program would.
  // `protector` stands in for the in-memory one when given.
  void open_state(std::chrono::steady_clock::duration revocation_deadline = std::chrono::milliseconds(300),
                  std::shared_ptr<platform::DataProtector> protector = nullptr) {
    state_.reset();
    session::SessionServices services;
    services.protector = protector ? std::move(protector) : protector_;
    services.blocking = runtime_.blocking_executor();
    services.storage_calls = &calls_;
    services.revocation_deadline = revocation_deadline;
    services.unix_clock = [clock = clock_] { return clock->load(); };
    auto state = session::open_session_state(configuration_, temp_.path() / "profile", std::move(services));
    ASSERT_TRUE(state.has_value());
    state_ = std::move(*state);
  }

  // ---- the token service ----

  IssuedPair issue(const Identity& who, std::uint64_t access_ttl = 600) {
    const std::uint64_t serial = ++serial_;
    const std::uint64_t now = clock_->load();
    IssuedPair pair{make_token(who, "access", now + access_ttl, serial), make_token(who, "refresh", now + 86400, serial)};
    std::lock_guard lock(issued_mutex_);
    last_refresh_issued_ = pair.refresh;
    return pair;
  }
  // The refresh token of the pair issued last.
  [[nodiscard]] std::string last_refresh_issued() const {
    std::lock_guard lock(issued_mutex_);
    return last_refresh_issued_;
  }

  void route_token_service() {
    auto answer_sign_in = [this](const RecordedRequest& request) {
      auto body = parse_json(request.body);
      std::string account = "nobody";
      if (body && body->is_object()) {
        for (const char* key : {"identifier", "email"}) {
          if (const auto* value = body->as_object().if_contains(key); value && value->is_string()) {
            account = std::string(value->as_string());
          }
        }
      }
      const IssuedPair pair = issue({account, "s" + std::to_string(serial_.load() + 1)}, access_ttl_.load());
      return ScriptedReply::json(200, pair.json());
    };
    gateway_.route("POST", "/v1/auth/login", answer_sign_in);
    gateway_.route("POST", "/v1/auth/register/confirm", answer_sign_in);
    gateway_.route("POST", "/v1/auth/refresh", [this](const RecordedRequest& request) { return answer_refresh(request); });
    gateway_.route("POST", "/v1/auth/logout", ScriptedReply::json(200, "{}"));
    gateway_.route("GET", "/v1/profile",
                   ScriptedReply::json(200, R"({"id":"u","access_token":"x","links":[{"binary_upload_url":"b"}]})"));
  }

  ScriptedReply answer_refresh(const RecordedRequest& request) {
    auto body = parse_json(request.body);
    std::optional<Identity> who;
    if (body && body->is_object()) {
      if (const auto* token = body->as_object().if_contains("refresh_token"); token && token->is_string()) {
        who = identity_of(std::string(token->as_string()), clock_->load());
      }
    }
    if (!who) return ScriptedReply::json(401, R"({"error":"refresh_invalid"})");
    return ScriptedReply::json(200, issue(*who, access_ttl_.load()).json());
  }

  // ---- running operations ----

  Result<GatewayReply> run(std::string_view json) {
    auto result = runtime_.block_on(run_prepared(*state_, request_of(json)));
    if (!result) return fail(Code::internal_error);
    return std::move(*result);
  }

  // Starts the operation as its own task; the future answers when it has ended.
  std::future<Result<GatewayReply>> start(std::string_view json, async::TaskHandle* handle = nullptr) {
    auto promise = std::make_shared<std::promise<Result<GatewayReply>>>();
    auto future = promise->get_future();
    auto task = runtime_.spawn(run_into_promise(state_, request_of(json), promise));
    if (handle != nullptr) *handle = task;
    return future;
  }

  static asio::awaitable<void> run_into_promise(std::shared_ptr<session::SessionState> state,
                                                gateway::GatewayRequest request,
                                                std::shared_ptr<std::promise<Result<GatewayReply>>> promise) {
    promise->set_value(co_await run_prepared(*state, std::move(request)));
  }

  // Signs `account` in through the gateway and expects success.
  void sign_in(std::string_view account, bool remember) {
    auto reply = run(login_request(account, remember));
    ASSERT_TRUE(reply.has_value()) << code_text(reply.error());
    ASSERT_EQ(reply->status, 200);
  }

  // ---- looking at the state ----

  struct Snapshot {
    std::optional<session::SessionRecord> record;
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
  };
  Snapshot snapshot() {
    auto taken = runtime_.block_on([](session::SessionState& state) -> asio::awaitable<Snapshot> {
      auto locked = co_await state.lock();
      co_return Snapshot{state.slot(locked), state.generation(locked), state.revision(locked)};
    }(*state_));
    return taken ? std::move(*taken) : Snapshot{};
  }

  // Installs a session directly, as a sign-in would, without the gateway.
  session::SessionRecord install(const IssuedPair& pair, bool persistent = false) {
    boost::json::object body;
    body["access_token"] = pair.access;
    body["refresh_token"] = pair.refresh;
    auto record = session::session_from_token_pair(body, clock_->load());
    EXPECT_TRUE(record.has_value());
    record->persistent = persistent;
    (void)runtime_.block_on([](session::SessionState& state,
                               session::SessionRecord installed) -> asio::awaitable<bool> {
      auto locked = co_await state.lock();
      state.replace_session(locked, std::move(installed));
      co_return true;
    }(*state_, *record));
    return *record;
  }

  [[nodiscard]] bool marker_allows() const { return session::restore_allowed(state_->storage()); }
  // The refresh token the vault holds now, if it opens.
  [[nodiscard]] std::optional<std::string> vault_refresh_token() const {
    auto text = session::read_vault(state_->storage(), *protector_);
    if (!text) return std::nullopt;
    auto stored = session::read_stored_session(*text);
    if (!stored) return std::nullopt;
    return stored->refresh_token;
  }
  [[nodiscard]] bool vault_exists() const {
    return std::filesystem::exists(temp_.path() / "profile" / session::kVaultName);
  }

  [[nodiscard]] std::vector<RecordedRequest> requests_to(std::string_view path) const {
    std::vector<RecordedRequest> found;
    for (auto& request : gateway_.requests()) {
      if (request.path() == path) found.push_back(std::move(request));
    }
    return found;
  }

  TempDir temp_;
  FakeGateway gateway_;
  gateway::ExchangeTimings timings_;
  std::shared_ptr<const gateway::GatewayConfiguration> configuration_ =
      make_gateway_configuration(gateway_.origin(), shared_test_pki().ca, timings_);
  std::shared_ptr<FakeDataProtector> protector_ = std::make_shared<FakeDataProtector>();
  FailingFileCalls calls_;
  std::shared_ptr<std::atomic<std::uint64_t>> clock_ = std::make_shared<std::atomic<std::uint64_t>>(kStart);
  std::atomic<std::uint64_t> serial_{0};
  std::atomic<std::uint64_t> access_ttl_{600};
  mutable std::mutex issued_mutex_;  // guards last_refresh_issued_ (the gateway's thread issues too)
  std::string last_refresh_issued_;
  async::Runtime runtime_{2, 2};
  std::shared_ptr<session::SessionState> state_;
};

// The service cannot be reached at first: the TLS handshake of every connection waits until `handshakes_`
// opens, and the client gives up connecting after 2 s. `Fixture` is SessionFixture or a fixture built
// on it that takes the same constructor arguments.
struct HandshakeGate {
  std::shared_ptr<Gate> handshakes_ = std::make_shared<Gate>();
};

template <typename Fixture>
class StalledHandshakes : private HandshakeGate, public Fixture {
 protected:
  StalledHandshakes() : Fixture(stalled(handshakes_), short_connect()) {}
  void TearDown() override { handshakes_->release(); }
  using HandshakeGate::handshakes_;

 private:
  static FakeGateway::Options stalled(std::shared_ptr<Gate> gate) {
    FakeGateway::Options options;
    options.hold_before_handshake = std::move(gate);
    return options;
  }
  // Short enough that a stalled handshake fails a call quickly, long enough that a handshake let
  // through completes on a loaded machine under the thread sanitizer (200 ms did not).
  static gateway::ExchangeTimings short_connect() {
    gateway::ExchangeTimings timings;
    timings.connect = std::chrono::seconds(2);
    return timings;
  }
};

}  // namespace kivra::test
