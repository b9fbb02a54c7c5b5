// Health, sign-in, registration with a code "sent by mail", token refresh and revocation, and password
// recovery by a link "sent by mail". The mails are lines for the terminal.
//
//   GET  /healthz                              200 {"status":"ok"}
//   POST /v1/auth/login                        200 token pair and user; 401 invalid_credentials;
//                                              403 email_not_confirmed for a registration still waiting
//   POST /v1/auth/register                     202 {status, registration_flow, resend_available_at}, the
//                                              flow's handle only for "Accept: ...; registration-flow=1"
//   POST /v1/auth/register/resend              202 the same with a new handle; 429 with Retry-After
//   POST /v1/auth/register/confirm             201 token pair and user; 400 invalid_confirmation_code
//   POST /v1/auth/refresh                      200 a new pair; 401 invalid_token
//   POST /v1/auth/logout                       204; 401 invalid_token
//   POST /v1/auth/password-recovery/request    202 whether or not the address has an account
//   POST /v1/auth/password-recovery/confirm    200; 400 reset_invalid, reset_expired, weak_password
#include <boost/json/object.hpp>

#include "dev_gateway/auth.h"
#include "dev_gateway/route_kit.h"
#include "dev_gateway/views.h"

namespace kivra::dev_gateway {

namespace json = boost::json;

namespace {

// Password limits are in bytes, not characters: four two-byte UTF-8 letters already reach the
// minimum of 8.
constexpr std::size_t kMinPasswordBytes = 8;
constexpr std::size_t kMaxPasswordBytes = 2048;  // 512 characters of up to four bytes
constexpr std::size_t kMaxDisplayNameCharacters = 64;
// The fifth wrong code drops the pending registration.
constexpr unsigned kMaxConfirmationAttempts = 5;
// The registration terms the program carries; a registration must have accepted exactly these.
constexpr std::string_view kTermsVersion = "registration-liability-rf-2026-05-04-v1";

bool valid_password(std::string_view password) {
  return password.size() >= kMinPasswordBytes && password.size() <= kMaxPasswordBytes;
}

// Converts a duration from the options into Millis: 600 s gives 600000.
Millis seconds(std::chrono::seconds span) { return span.count() * 1000; }

// The account a sign-in names: by e-mail address (letter case aside), nickname or phone number.
Account* account_by_identifier(Store& store, std::string_view identifier) {
  // The address is tried first. After that, one scan of accounts returns the first whose nickname
  // matches when ASCII case is ignored, or whose stored phone equals the identifier's canonical
  // phone.
  if (Account* account = store.account_by_address(identifier)) return account;
  const std::string wanted = lower_ascii(identifier);
  const auto phone = canonical_phone(identifier);
  for (auto& account : store.accounts) {
    if (!account.nickname.empty() && lower_ascii(account.nickname) == wanted) return &account;
    if (phone && !account.phone.empty() && account.phone == *phone) return &account;
  }
  return nullptr;
}

HttpReply health(Call&) { return json_reply(200, json::object{{"status", "ok"}}); }

// Both members are read before either error is returned, so a missing identifier is reported
// before a missing password.
HttpReply login(Call& call) {
  auto identifier = required_text(call, "identifier");
  auto password = required_text(call, "password");
  if (!identifier) return std::move(identifier.error());
  if (!password) return std::move(password.error());
  // Only the identifier is trimmed; the password is hashed exactly as sent.
  const std::string wanted(trim(*identifier));
  if (const Account* account = account_by_identifier(call.store, wanted)) {
    if (!same_secret(password_hash(account->salt, *password), account->password_hash)) {
      return error_reply(401, "invalid_credentials");
    }
    // The account points into store.accounts, so the pointer difference gives its index.
    const auto index = static_cast<AccountIndex>(account - call.store.accounts.data());
    return json_reply(200, sign_in(call.store, call.options, index, call.now));
  }
  // A waiting registration is revealed only to someone who sends its password. A wrong password
  // gets the same 401 as an unknown identifier.
  if (const auto waiting = call.store.pending.find(lower_ascii(wanted)); waiting != call.store.pending.end() &&
      same_secret(password_hash(waiting->second.salt, *password), waiting->second.password_hash)) {
    return error_reply(403, "email_not_confirmed");
  }
  return error_reply(401, "invalid_credentials");
}

json::object waiting_reply(const PendingRegistration& registration) {
  return {{"status", "confirmation_required"},
          {"registration_flow", registration.flow},
          {"resend_available_at", format_time(registration.resend_at)}};
}

// Checks run in a fixed order: malformed members, terms, version, email, password, display name
// and phone, then an existing account. The first failing check decides the error.
HttpReply register_account(Call& call) {
  auto email = required_text(call, "email");
  auto password = required_text(call, "password");
  auto name = required_text(call, "display_name");
  auto phone = optional_text(call, "phone");
  auto version = optional_text(call, "registration_disclaimer_version");
  if (!email) return std::move(email.error());
  if (!password) return std::move(password.error());
  if (!name) return std::move(name.error());
  if (!phone) return std::move(phone.error());
  if (!version) return std::move(version.error());
  const auto* accepted = call.member("registration_disclaimer_accepted");
  // Consent must be the JSON value true; an absent version is also disclaimer_required.
  if (!*version || accepted == nullptr || !accepted->is_bool() || !accepted->as_bool()) {
    return error_reply(400, "disclaimer_required");
  }
  if (**version != kTermsVersion) return error_reply(400, "disclaimer_outdated");
  const std::string address(trim(*email));
  const std::string display_name(trim(*name));
  if (!valid_email(address)) return error_reply(400, "invalid_email");
  if (!valid_password(*password)) return error_reply(400, "weak_password");
  if (display_name.empty() || characters(display_name) > kMaxDisplayNameCharacters || has_control(display_name)) {
    return error_reply(400, "invalid_display_name");
  }
  std::string canonical;
  // An absent or blank phone is stored as empty. Any other value must parse, or the request is
  // refused.
  if (*phone && !trim(**phone).empty()) {
    const auto parsed = canonical_phone(**phone);
    if (!parsed) return error_reply(400, "invalid_phone");
    canonical = *parsed;
  }
  if (call.store.account_by_address(address) != nullptr) return error_reply(409, "email_taken");
  PendingRegistration registration;
  registration.email = address;
  registration.phone = canonical;
  registration.salt = random_text(12);
  registration.password_hash = password_hash(registration.salt, *password);
  registration.display_name = display_name;
  registration.flow = random_text(24);
  registration.expires_at = call.now + seconds(call.options.confirmation_lifetime);
  registration.resend_at = call.now + seconds(call.options.resend_wait);
  // The "mail" is a terminal line, and every registration gets the same code from the options.
  call.effects.lines.push_back("mail to " + address + ": confirmation code " + call.options.confirmation_code);
  auto reply = waiting_reply(registration);
  // The handle of the flow goes only to clients that asked for that flow.
  const auto accept = call.request.header("Accept");
  // Only the reply loses the handle; the stored registration keeps it, and find_pending still
  // checks it when a client sends one.
  if (!accept || accept->find("registration-flow=1") == std::string_view::npos) reply.erase("registration_flow");
  // Keyed by the lowercased address, as login and find_pending look it up.
  call.store.pending[lower_ascii(address)] = std::move(registration);
  return json_reply(202, reply);
}

// The pending registration a resend or confirmation names, its handle checked.
Checked<PendingRegistration*> find_pending(Call& call) {
  auto email = required_text(call, "email");
  auto flow = optional_text(call, "registration_flow");
  if (!email) return std::unexpected(std::move(email.error()));
  if (!flow) return std::unexpected(std::move(flow.error()));
  const auto found = call.store.pending.find(lower_ascii(trim(*email)));
  if (found == call.store.pending.end()) return refuse(400, "registration_expired");
  // An expiry equal to now already counts as passed.
  if (found->second.expires_at <= call.now) {
    call.store.pending.erase(found);
    return refuse(400, "confirmation_expired");
  }
  if (*flow && **flow != found->second.flow) return refuse(400, "registration_expired");
  return &found->second;
}

HttpReply resend_code(Call& call) {
  auto registration = find_pending(call);
  if (!registration) return std::move(registration.error());
  PendingRegistration& waiting = **registration;
  if (call.now < waiting.resend_at) {
    auto reply = error_reply(429, "too_many_requests");
    // Retry-After is in whole seconds, rounded up: 1500 ms left gives (1500 + 999) / 1000 = 2, and
    // 1000 ms gives 1.
    reply.headers.emplace_back("Retry-After", std::to_string((waiting.resend_at - call.now + 999) / 1000));
    return reply;
  }
  // A new handle, so clients that send the earlier one get registration_expired.
  waiting.flow = random_text(24);
  waiting.resend_at = call.now + seconds(call.options.resend_wait);
  call.effects.lines.push_back("mail to " + waiting.email + ": confirmation code " + call.options.confirmation_code);
  return json_reply(202, waiting_reply(waiting));
}

HttpReply confirm_registration(Call& call) {
  // The code is read first, so a missing code is refused before the registration is looked up.
  auto code = required_text(call, "code");
  if (!code) return std::move(code.error());
  auto registration = find_pending(call);
  if (!registration) return std::move(registration.error());
  PendingRegistration& waiting = **registration;
  if (!same_secret(trim(*code), call.options.confirmation_code)) {
    // After the fifth failure the entry is erased, and the next attempt gets registration_expired.
    if (++waiting.failed_attempts >= kMaxConfirmationAttempts) call.store.pending.erase(lower_ascii(waiting.email));
    return error_reply(400, "invalid_confirmation_code");
  }
  // Moved out first, because waiting refers into the map entry erased on the next line.
  const PendingRegistration confirmed = std::move(waiting);
  call.store.pending.erase(lower_ascii(confirmed.email));
  // An account may have been created for the address since the registration started. The pending
  // entry is already gone by then, so this registration cannot be retried.
  if (call.store.account_by_address(confirmed.email) != nullptr) return error_reply(409, "email_taken");
  Account account;
  account.id = call.store.new_id("usr_");
  account.email = confirmed.email;
  account.phone = confirmed.phone;
  account.salt = confirmed.salt;
  account.password_hash = confirmed.password_hash;
  account.display_name = confirmed.display_name;
  account.created_at = call.now;
  const AccountIndex index = call.store.add_account(std::move(account));
  call.effects.lines.push_back("account " + call.store.accounts[index].id + " registered for " + confirmed.email);
  return json_reply(201, sign_in(call.store, call.options, index, call.now));
}

// A missing or non-string token gives end(), so such requests get 401 invalid_token rather than
// 400.
StringMap<IssuedToken>::iterator presented_refresh_token(Call& call) {
  auto token = required_text(call, "refresh_token");
  if (!token) return call.store.refresh_tokens.end();
  return call.store.refresh_tokens.find(*token);
}

HttpReply refresh(Call& call) {
  const auto token = presented_refresh_token(call);
  // Refresh token expiry is kept in seconds, unlike the millisecond times elsewhere: now = 12345
  // ms is compared as 12.
  if (token == call.store.refresh_tokens.end() || token->second.expires_at <= call.now / 1000) {
    return error_reply(401, "invalid_token");
  }
  const std::string session_id = token->second.session_id;
  // A token whose session has already ended is refused.
  if (!call.store.sessions.contains(session_id)) return error_reply(401, "invalid_token");
  // Presenting a used token again ends the whole session, so every holder of that session must
  // sign in anew.
  if (token->second.used) {
    end_session(call.store, session_id, call.effects);
    call.effects.lines.push_back("refresh token used twice: session " + session_id + " ended");
    return error_reply(401, "invalid_token");
  }
  // The token is marked rather than erased, so a second use can still be recognised.
  token->second.used = true;
  return json_reply(200, issue_tokens(call.store, call.options, session_id, call.now));
}

HttpReply logout(Call& call) {
  const auto token = presented_refresh_token(call);
  if (token == call.store.refresh_tokens.end()) return error_reply(401, "invalid_token");
  end_session(call.store, std::string(token->second.session_id), call.effects);
  return no_content();
}

// The Origin header must equal the issuer exactly; an absent header does not match.
bool origin_allowed(const Call& call) { return call.request.header("Origin") == call.options.issuer; }

HttpReply recovery_start(Call& call) {
  if (!origin_allowed(call)) return error_reply(403, "origin_denied");
  auto email = required_text(call, "email");
  if (!email) return std::move(email.error());
  const std::string address(trim(*email));
  if (!valid_email(address)) return error_reply(400, "invalid_email");
  // The same answer whether or not the address has an account.
  if (const Account* account = call.store.account_by_address(address)) {
    std::string token = random_text(32);
    call.effects.lines.push_back("mail to " + account->email + ": password reset link " + call.options.issuer +
                                 "/password-reset#token=" + token);
    call.store.reset_links[std::move(token)] =
        ResetLink{static_cast<AccountIndex>(account - call.store.accounts.data()),
                  call.now + seconds(call.options.reset_lifetime)};
  }
  return json_reply(202, json::object{{"status", "accepted"}});
}

HttpReply recovery_complete(Call& call) {
  if (!origin_allowed(call)) return error_reply(403, "origin_denied");
  auto token = required_text(call, "token");
  auto password = required_text(call, "password");
  if (!token) return std::move(token.error());
  if (!password) return std::move(password.error());
  const auto link = call.store.reset_links.find(*token);
  if (link == call.store.reset_links.end()) return error_reply(400, "reset_invalid");
  // An expired link is erased, so a retry with it gets reset_invalid.
  if (link->second.expires_at <= call.now) {
    call.store.reset_links.erase(link);
    return error_reply(400, "reset_expired");
  }
  // The password is checked while the link is still stored, so a weak password can be retried with
  // the same link.
  if (!valid_password(*password)) return error_reply(400, "weak_password");
  const AccountIndex index = link->second.account;
  // Each link works once.
  call.store.reset_links.erase(link);
  Account& account = call.store.accounts[index];
  // Each password change gets a fresh salt.
  account.salt = random_text(12);
  account.password_hash = password_hash(account.salt, *password);
  // Every session of the account ends, not only the caller's.
  end_account_sessions(call.store, index, call.effects);
  call.effects.lines.push_back("password changed for " + account.email + ": its sessions were ended");
  return json_reply(200, json::object{{"status", "password_changed"}});
}

// The only keys each JSON body may hold; the matching route entry declares them.
constexpr std::string_view kLoginBody[] = {"identifier", "password"};
constexpr std::string_view kRegisterBody[] = {"email",        "phone",
                                              "password",     "display_name",
                                              "registration_disclaimer_version",
                                              "registration_disclaimer_accepted"};
constexpr std::string_view kResendBody[] = {"email", "registration_flow"};
constexpr std::string_view kConfirmBody[] = {"email", "registration_flow", "code"};
constexpr std::string_view kTokenBody[] = {"refresh_token"};
constexpr std::string_view kRecoveryStartBody[] = {"email"};
constexpr std::string_view kRecoveryCompleteBody[] = {"token", "password"};

constexpr Access kPublic = Access::public_;
// Every route here needs no credentials. Router::add keeps pointers into this array, which lives
// for the whole program.
constexpr Route kRoutes[] = {
    {"GET", "/healthz", kPublic, BodyKind::none, {}, {}, health},
    {"POST", "/v1/auth/login", kPublic, BodyKind::json, {}, kLoginBody, login},
    {"POST", "/v1/auth/register", kPublic, BodyKind::json, {}, kRegisterBody, register_account},
    {"POST", "/v1/auth/register/resend", kPublic, BodyKind::json, {}, kResendBody, resend_code},
    {"POST", "/v1/auth/register/confirm", kPublic, BodyKind::json, {}, kConfirmBody, confirm_registration},
    {"POST", "/v1/auth/refresh", kPublic, BodyKind::json, {}, kTokenBody, refresh},
    {"POST", "/v1/auth/logout", kPublic, BodyKind::json, {}, kTokenBody, logout},
    {"POST", "/v1/auth/password-recovery/request", kPublic, BodyKind::json, {}, kRecoveryStartBody, recovery_start},
    {"POST", "/v1/auth/password-recovery/confirm", kPublic, BodyKind::json, {}, kRecoveryCompleteBody,
     recovery_complete},
};

}  // namespace

std::span<const Route> auth_routes() { return kRoutes; }

}  // namespace kivra::dev_gateway
