// A small in-memory stand-in for the messaging service, for development and whole-program tests. It
// installs its routes on a FakeGateway and answers the account side of the service the way the program
// and its page expect it:
//   GET  /healthz                              {"status":"ok"}
//   POST /v1/auth/register, .../register/resend, .../register/confirm
//                                              registration confirmed by a fixed code "sent by mail"
//   POST /v1/auth/login                        by e-mail address or nickname: registered accounts and
//                                              one built-in demo account
//   POST /v1/auth/refresh, /v1/auth/logout     token rotation (a refresh token works once; presenting a
//                                              used one revokes its session) and revocation
//   POST /v1/auth/password-recovery/request, .../confirm
//                                              a reset link "sent by mail", then a new password
//   GET/PATCH /v1/profile, GET /v1/profiles/<id>, GET/PATCH /v1/profile/discovery
//   GET /v1/chats, GET /v1/contacts, POST /v1/discovery/users, GET /v1/discovery/conversations,
//   GET /v1/search/messages                    empty lists (people search finds accounts by name)
// The other fixed paths of the service (adding a contact, opening a direct chat, creating a group or a
// channel, starting an upload, the realtime upgrade) answer 501 {"error":"unsupported_operation"} once
// the caller is signed in; every other path (those naming a chat, message, user or asset) answers the
// FakeGateway's 404 {"error":"not_found"}. Every error reply is a JSON body {"error": <snake_case code>};
// a bearer path called without a valid access token answers 401 {"error":"unauthorized"}.
//
// Tokens are compact, unsigned tokens (header "." payload "." signature, the payload base64url JSON with
// sub, sid, iss, token_use, exp, iat, jti); the service only accepts tokens it issued itself and keeps
// them in memory, so they stop working when it goes away. Nothing is written anywhere.
//
// Thread safety: the handlers run on the gateway's thread; the service's state is shared by them and by
// the inspection calls below through one lock (owner: the state object the handlers share, which lives
// as long as the routes or this object, whichever goes last).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "support/fake_gateway.h"

namespace kivra::test {

struct DevServiceOptions {
  std::string confirmation_code = "123456";  // the code every registration "mails"
  std::string demo_identifier = "demo@example.com";
  std::string demo_password = "demo-password";
  std::string demo_display_name = "Демо Пользователь";
  std::chrono::seconds access_lifetime{300};
  std::chrono::seconds refresh_lifetime{std::chrono::hours(24 * 30)};
  std::chrono::seconds resend_wait{20};                // until a new confirmation code may be asked for
  std::chrono::seconds confirmation_lifetime{15 * 60};  // of a pending registration
  std::chrono::seconds reset_lifetime{30 * 60};         // of a password reset link
  // One line for every mail the service would send (confirmation codes, reset links) and for every
  // request it answered. Called on the gateway's thread, never under the service's lock.
  std::function<void(const std::string& line)> log;
};

class DevService {
 public:
  // Installs the routes on `gateway` (replacing routes of the same method and path). `gateway` must
  // outlive every request it serves; this object may go away before it.
  DevService(FakeGateway& gateway, DevServiceOptions options = {});
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  [[nodiscard]] const DevServiceOptions& options() const;

  // Sessions signed in and not ended (by sign-out, a reused refresh token or a new password).
  [[nodiscard]] std::size_t active_sessions() const;
  // Accounts, the demo account included.
  [[nodiscard]] std::size_t accounts() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kivra::test
