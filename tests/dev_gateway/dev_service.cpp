/*
 * Serves an in-memory account service on a FakeGateway: registration with a mailed confirmation
 * code, password sign-in, rotating refresh tokens, password reset links, the own profile,
 * discovery settings and people search. All data sits in one shared State guarded by its mutex.
 * Each handler takes the lock itself and leaves its mails and newly created accounts in an Effects
 * value. After the handler returns, answer logs those lines and registers a /v1/profiles/<id>
 * route for each new account, with the lock already released. Routes hold the State only weakly,
 * so once DevService is gone they answer 503. The remaining endpoints give fixed answers behind a
 * bearer check.
 */
#include "dev_gateway/dev_service.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/sha256.h"

namespace kivra::test {

namespace json = boost::json;

namespace {

// The limit counts bytes of the trimmed address.
constexpr std::size_t kMaxEmailBytes = 254;
// Password limits count bytes, not characters, so eight two-byte letters already pass the minimum.
constexpr std::size_t kMinPasswordBytes = 8;
constexpr std::size_t kMaxPasswordBytes = 2048;  // 512 characters of up to four bytes
constexpr std::size_t kMaxDisplayNameCharacters = 64;
constexpr std::size_t kMaxStatusCharacters = 140;
constexpr std::size_t kMaxNicknameCharacters = 32;
// On the fifth wrong code the pending registration is removed, and the address has to register
// again.
constexpr unsigned kMaxConfirmationAttempts = 5;
// People search stops once it has collected this many profiles.
constexpr std::size_t kMaxSearchResults = 30;

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock before the epoch yields 0, because the result is unsigned.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  // Throws rather than returning zero-filled bytes when OpenSSL cannot supply randomness.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("development gateway: no random bytes");
  }
  return bytes;
}

// URL-safe random text: token parts, registration handles, reset tokens.
std::string random_text(std::size_t byte_count) { return encode_base64url(random_bytes(byte_count)); }

// "usr_" and 12 hexadecimal digits, and the like.
std::string random_id(std::string_view prefix) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(prefix);
  // Six random bytes become twelve hex digits, high nibble first. Byte 0xA7 adds "a7".
  for (const char byte : random_bytes(6)) {
    const auto value = static_cast<unsigned char>(byte);
    id += kHex[value >> 4];
    id += kHex[value & 0x0F];
  }
  return id;
}

// "2026-05-04T10:00:00Z"
std::string iso_time(std::uint64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // gmtime_r renders the time in UTC, which the trailing "Z" states.
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Only A–Z change, so bytes of multi-byte UTF-8 characters pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  // `prefix` must already be lower-case. "Application/JSON; charset=utf-8" matches
  // "application/json".
  return text.size() >= prefix.size() && lower_ascii(text.substr(0, prefix.size())) == prefix;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text made only of spaces, tabs, CR or LF becomes empty. "  a b \n" becomes "a b".
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Code points of valid UTF-8 text (every string the JSON parser hands over is valid).
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // Counts every byte that is not a continuation byte (10xxxxxx). "é" is two bytes, 0xC3 0xA9,
    // and counts as one.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool has_control(std::string_view text) {
  // The unsigned cast keeps bytes of 0x80 and above out of the control range.
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// One "@" with text on both sides, a dot in the domain, no spaces or control characters.
bool valid_email(std::string_view email) {
  if (email.empty() || email.size() > kMaxEmailBytes || has_control(email)) return false;
  if (email.find(' ') != std::string_view::npos) return false;
  const auto at = email.find('@');
  // Rejects an address that starts with "@", has no "@" at all, or has a second one.
  if (at == 0 || at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return false;
  const auto domain = email.substr(at + 1);
  return domain.size() >= 3 && domain.find('.') != std::string_view::npos && domain.front() != '.' &&
         domain.back() != '.';
}

bool valid_password(std::string_view password) {
  return password.size() >= kMinPasswordBytes && password.size() <= kMaxPasswordBytes;
}

std::string password_hash(std::string_view salt, std::string_view password) {
  return sha256_hex(std::string(salt) + '\0' + std::string(password));
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

ScriptedReply json_reply(unsigned status, const json::value& body) {
  return ScriptedReply::json(status, serialize_compact(body));
}

ScriptedReply error_reply(unsigned status, std::string_view code) {
  return json_reply(status, json::object{{"error", code}});
}

ScriptedReply empty_reply(unsigned status) { return ScriptedReply::bytes(status, "", ""); }

// The JSON object of a request body sent as "application/json"; nothing for any other body.
std::optional<json::object> json_body(const RecordedRequest& request) {
  const auto type = request.header("Content-Type");
  // A body sent under any other Content-Type is treated as no body at all, even when it holds
  // valid JSON.
  if (!type || !starts_with_ignoring_case(*type, "application/json")) return std::nullopt;
  auto parsed = parse_json(request.body);
  // Bodies that are valid JSON but not an object, such as an array, are refused too.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->as_object());
}

std::optional<std::string> text_member(const json::object& object, std::string_view key) {
  const auto* found = object.if_contains(key);
  // A member of the wrong type reads as missing, so callers answer it like an absent field.
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->as_string());
}

// Empty text is how unset optional fields are stored, and it becomes JSON null in replies.
json::value text_or_null(const std::string& text) { return text.empty() ? json::value(nullptr) : json::value(text); }

struct Account {
  std::string id;
  std::string email;
  std::string salt;
  // Hex SHA-256 of salt, NUL and password. The salt is replaced whenever the password changes.
  std::string password_hash;
  std::string display_name;
  std::string nickname;
  std::string status_text;
  std::string theme;   // "", "light" or "dark"
  std::string locale;  // "", "ru" or "en"
  // Seconds since the epoch, rendered by iso_time in own_profile.
  std::uint64_t created_at = 0;
  bool discoverable_by_email = false;
  bool discoverable_by_phone = false;
};

struct PendingRegistration {
  std::string email;
  std::string salt;
  std::string password_hash;
  std::string display_name;
  // The registration handle handed out as `registration_flow`. Each resend replaces it.
  std::string flow;
  std::uint64_t expires_at = 0;
  // The earliest second a resend is accepted. Before that, resend_code answers 429.
  std::uint64_t resend_at = 0;
  unsigned failed_attempts = 0;
};

struct Session {
  std::string account_id;
};

struct RefreshToken {
  std::string session_id;
  std::uint64_t expires_at = 0;
  // A used token stays in the map until it expires or its session is revoked, so a second
  // presentation can still be recognised.
  bool used = false;  // rotated away; presenting it again revokes the session
};

struct AccessToken {
  std::string session_id;
  std::uint64_t expires_at = 0;
};

struct ResetLink {
  std::string account_id;
  std::uint64_t expires_at = 0;
};

json::object public_profile(const Account& account) {
  return {{"user_id", account.id},
          {"display_name", account.display_name},
          {"nickname", text_or_null(account.nickname)},
          {"status_text", text_or_null(account.status_text)},
          {"avatar_url", nullptr}};
}

json::object own_profile(const Account& account) {
  auto profile = public_profile(account);
  profile["email"] = account.email;
  // phone is always null, because accounts here carry no phone number.
  profile["phone"] = nullptr;
  profile["theme"] = text_or_null(account.theme);
  profile["locale"] = text_or_null(account.locale);
  profile["created_at"] = iso_time(account.created_at);
  return profile;
}

// What one request leaves to do once the lock is released: lines to log (the mails) and public
// profile routes to add for new accounts.
struct Effects {
  std::vector<std::string> lines;
  std::vector<std::string> new_accounts;
};

}  // namespace

struct DevService::State {
  State(FakeGateway& gateway, DevServiceOptions options)
      : gateway(gateway), options(std::move(options)), origin(gateway.origin()) {}

  FakeGateway& gateway;
  const DevServiceOptions options;
  // Copied from the gateway at construction. Recovery routes also compare the request's Origin
  // header against it.
  const std::string origin;  // also the issuer of every token

  mutable std::mutex mutex;
  std::map<std::string, Account> accounts;                  // by id; guarded by `mutex`
  std::map<std::string, std::string> account_ids_by_email;  // lower-case e-mail to id; guarded by `mutex`
  std::map<std::string, PendingRegistration> pending;       // by lower-case e-mail; guarded by `mutex`
  std::map<std::string, Session> sessions;                  // by session id; guarded by `mutex`
  std::map<std::string, RefreshToken> refresh_tokens;       // guarded by `mutex`
  std::map<std::string, AccessToken> access_tokens;         // guarded by `mutex`
  std::map<std::string, ResetLink> reset_links;             // guarded by `mutex`

  // ---- accounts and tokens (all under `mutex`) ----

  Account& add_account(std::string id, std::string email, std::string salt, std::string hash,
                       std::string display_name, Effects& effects) {
    Account account;
    account.id = std::move(id);
    account.email = std::move(email);
    account.salt = std::move(salt);
    account.password_hash = std::move(hash);
    account.display_name = std::move(display_name);
    account.created_at = now_seconds();
    // The index is keyed by the lower-case address and overwrites any earlier entry. Callers check
    // account_by_email before adding.
    account_ids_by_email[lower_ascii(account.email)] = account.id;
    effects.new_accounts.push_back(account.id);
    // The id is copied out before `account` is moved into the map, so the key no longer depends on
    // the moved-from object. The returned reference stays valid because std::map nodes do not
    // move.
    const std::string key = account.id;
    return accounts[key] = std::move(account);
  }

  Account* account_by_email(std::string_view email) {
    const auto id = account_ids_by_email.find(lower_ascii(email));
    if (id == account_ids_by_email.end()) return nullptr;
    const auto account = accounts.find(id->second);
    // An index entry whose id has no account reads as no account.
    return account == accounts.end() ? nullptr : &account->second;
  }

  // The account whose e-mail address (letter case aside) or nickname is `identifier`, or nothing.
  Account* account_by_identifier(std::string_view identifier) {
    if (Account* account = account_by_email(identifier)) return account;
    const std::string wanted = lower_ascii(identifier);
    // The nickname lookup is a linear scan and only runs after the e-mail lookup fails. Identifier
    // "Alice" finds nickname "alice".
    for (auto& [id, account] : accounts) {
      if (!account.nickname.empty() && lower_ascii(account.nickname) == wanted) return &account;
    }
    return nullptr;
  }

  std::string make_token(const std::string& account_id, const std::string& session_id, std::string_view use,
                         std::uint64_t expires_at) const {
    const json::object claims{{"sub", account_id},       {"sid", session_id},    {"iss", origin},
                              {"token_use", use},        {"exp", expires_at},    {"iat", now_seconds()},
                              {"jti", random_text(12)}};
    static const std::string header = encode_base64url(std::string_view(R"({"alg":"none","typ":"JWT"})"));
    // Unsigned: the last part only keeps the compact form; the service knows its tokens by their text.
    return header + "." + encode_base64url(serialize_compact(claims)) + "." + random_text(16);
  }

  void forget_expired_tokens(std::uint64_t now) {
    std::erase_if(access_tokens, [now](const auto& entry) { return entry.second.expires_at <= now; });
    std::erase_if(refresh_tokens, [now](const auto& entry) { return entry.second.expires_at <= now; });
    // Reset links are purged here as well, although only issue_tokens calls this. Expired entries
    // therefore linger until the next token issue, and readers check expiry themselves.
    std::erase_if(reset_links, [now](const auto& entry) { return entry.second.expires_at <= now; });
  }

  // A new token pair for the session; the previous refresh token, if any, has been marked used.
  json::object issue_tokens(const std::string& session_id) {
    const auto now = now_seconds();
    forget_expired_tokens(now);
    // at() throws std::out_of_range for an unknown session. sign_in and refresh only pass live
    // sessions.
    const auto& account_id = sessions.at(session_id).account_id;
    const auto access_expiry = now + static_cast<std::uint64_t>(options.access_lifetime.count());
    // At now = 1000 with lifetimes of 300 and 2'592'000, access expires at 1300 and refresh at
    // 2'593'000, and the reply says expires_in 300.
    const auto refresh_expiry = now + static_cast<std::uint64_t>(options.refresh_lifetime.count());
    std::string access = make_token(account_id, session_id, "access", access_expiry);
    std::string refresh = make_token(account_id, session_id, "refresh", refresh_expiry);
    // The previous access token is not removed and stays valid until its own expiry.
    access_tokens[access] = {session_id, access_expiry};
    refresh_tokens[refresh] = {session_id, refresh_expiry, false};
    return {{"access_token", std::move(access)},
            {"refresh_token", std::move(refresh)},
            {"token_type", "Bearer"},
            {"expires_in", options.access_lifetime.count()}};
  }

  json::object sign_in(const Account& account) {
    // The session id is "ses_" plus twelve random hex digits.
    const auto session_id = random_id("ses_");
    sessions[session_id] = {account.id};
    auto body = issue_tokens(session_id);
    body["user"] = own_profile(account);
    return body;
  }

  // Ends the session with every token issued to it.
  void revoke_session(const std::string& session_id) {
    // Erasing an absent session is a no-op, and the token sweeps then match nothing.
    sessions.erase(session_id);
    std::erase_if(access_tokens, [&](const auto& entry) { return entry.second.session_id == session_id; });
    std::erase_if(refresh_tokens, [&](const auto& entry) { return entry.second.session_id == session_id; });
  }

  void revoke_account_sessions(const std::string& account_id) {
    std::vector<std::string> ended;
    // Ids are gathered first because revoke_session erases from `sessions`, which would invalidate
    // this loop's iterator.
    for (const auto& [id, session] : sessions) {
      if (session.account_id == account_id) ended.push_back(id);
    }
    for (const auto& id : ended) revoke_session(id);
  }

  // The account behind "Authorization: Bearer <access token>", or nothing.
  Account* authorize(const RecordedRequest& request) {
    const auto header = request.header("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    // The scheme must be exactly "Bearer " with that case and one space. Anything else yields no
    // account.
    if (!header || !header->starts_with(kScheme)) return nullptr;
    const auto token = access_tokens.find(header->substr(kScheme.size()));
    // Expiry is checked here even though the purge runs only on issue, and a token at exactly its
    // expires_at second is refused.
    if (token == access_tokens.end() || token->second.expires_at <= now_seconds()) return nullptr;
    const auto session = sessions.find(token->second.session_id);
    if (session == sessions.end()) return nullptr;
    const auto account = accounts.find(session->second.account_id);
    return account == accounts.end() ? nullptr : &account->second;
  }

  // ---- routes ----

  ScriptedReply health(const RecordedRequest&, Effects&) { return json_reply(200, json::object{{"status", "ok"}}); }

  ScriptedReply login(const RecordedRequest& request, Effects&) {
    const auto body = json_body(request);
    if (!body) return error_reply(400, "invalid_request");
    const auto identifier = text_member(*body, "identifier");
    const auto password = text_member(*body, "password");
    if (!identifier || !password) return error_reply(400, "invalid_request");
    // Only the identifier is trimmed. The password is hashed exactly as sent.
    const std::string email(trim(*identifier));
    // The body is parsed before the lock, so only the lookups and the hashing run under it.
    std::lock_guard lock(mutex);
    if (const Account* account = account_by_identifier(email)) {
      // A confirmed account takes precedence: a wrong password answers 401 even when a pending
      // registration with the same address exists.
      if (!same_secret(password_hash(account->salt, *password), account->password_hash)) {
        return error_reply(401, "invalid_credentials");
      }
      return json_reply(200, sign_in(*account));
    }
    // Only an unconfirmed address plus the right password reveals 403. A wrong password there
    // still gets the generic 401.
    if (const auto waiting = pending.find(lower_ascii(email)); waiting != pending.end() &&
        same_secret(password_hash(waiting->second.salt, *password), waiting->second.password_hash)) {
      return error_reply(403, "email_not_confirmed");
    }
    return error_reply(401, "invalid_credentials");
  }

  ScriptedReply register_account(const RecordedRequest& request, Effects& effects) {
    const auto body = json_body(request);
    if (!body) return error_reply(400, "invalid_request");
    const auto email = text_member(*body, "email");
    const auto password = text_member(*body, "password");
    const auto name = text_member(*body, "display_name");
    const auto version = text_member(*body, "registration_disclaimer_version");
    const auto* accepted = body->if_contains("registration_disclaimer_accepted");
    // A missing field answers invalid_request before the disclaimer is considered.
    if (!email || !password || !name) return error_reply(400, "invalid_request");
    // The disclaimer must be a non-empty version together with a JSON boolean true. A string
    // "true" is refused.
    if (!version || version->empty() || accepted == nullptr || !accepted->is_bool() || !accepted->as_bool()) {
      return error_reply(400, "disclaimer_required");
    }
    const std::string address(trim(*email));
    const std::string display_name(trim(*name));
    if (!valid_email(address)) return error_reply(400, "invalid_email");
    if (!valid_password(*password)) return error_reply(400, "weak_password");
    if (display_name.empty() || characters(display_name) > kMaxDisplayNameCharacters || has_control(display_name)) {
      return error_reply(400, "invalid_display_name");
    }
    std::lock_guard lock(mutex);
    // Only confirmed accounts block the address. An earlier pending registration for it is
    // replaced below with a new salt, handle and deadline.
    if (account_by_email(address) != nullptr) return error_reply(409, "email_taken");
    const auto now = now_seconds();
    PendingRegistration registration;
    registration.email = address;
    registration.salt = random_text(12);
    registration.password_hash = password_hash(registration.salt, *password);
    registration.display_name = display_name;
    registration.flow = random_text(24);
    registration.expires_at = now + static_cast<std::uint64_t>(options.confirmation_lifetime.count());
    registration.resend_at = now + static_cast<std::uint64_t>(options.resend_wait.count());
    effects.lines.push_back("mail to " + address + ": confirmation code " + options.confirmation_code);
    // The reply is built before `registration` is moved into the map, because it reads fields that
    // the move would empty.
    json::object reply{{"status", "confirmation_required"},
                       {"registration_flow", registration.flow},
                       {"resend_available_at", iso_time(registration.resend_at)}};
    pending[lower_ascii(address)] = std::move(registration);
    return json_reply(202, reply);
  }

  // The pending registration a resend or confirmation names, after its handle was checked; an error
  // reply when there is none.
  std::expected<PendingRegistration*, ScriptedReply> find_pending(const json::object& body, std::uint64_t now) {
    const auto email = text_member(body, "email");
    if (!email) return std::unexpected(error_reply(400, "invalid_request"));
    const auto found = pending.find(lower_ascii(trim(*email)));
    // An unknown address answers registration_expired, the same as a wrong handle.
    if (found == pending.end()) return std::unexpected(error_reply(400, "registration_expired"));
    if (found->second.expires_at <= now) {
      // An expired registration is dropped when it is first touched, so a retry then finds
      // nothing.
      pending.erase(found);
      return std::unexpected(error_reply(400, "confirmation_expired"));
    }
    // The handle is checked only when present. A body without registration_flow passes on the
    // address alone.
    if (const auto* flow = body.if_contains("registration_flow")) {
      if (!flow->is_string() || flow->as_string() != found->second.flow) {
        return std::unexpected(error_reply(400, "registration_expired"));
      }
    }
    // The pointer refers into `pending` and is valid only until that entry is erased.
    return &found->second;
  }

  ScriptedReply resend_code(const RecordedRequest& request, Effects& effects) {
    const auto body = json_body(request);
    if (!body) return error_reply(400, "invalid_request");
    std::lock_guard lock(mutex);
    const auto now = now_seconds();
    auto registration = find_pending(*body, now);
    if (!registration) return std::move(registration.error());
    PendingRegistration& waiting = **registration;
    if (now < waiting.resend_at) {
      auto reply = error_reply(429, "too_many_requests");
      // Retry-After holds whole seconds left. With resend_at 1020 and now 1005 it is "15".
      reply.headers.emplace_back("Retry-After", std::to_string(waiting.resend_at - now));
      return reply;
    }
    // The new handle invalidates the old one. The registration's expires_at is not extended by a
    // resend.
    waiting.flow = random_text(24);
    waiting.resend_at = now + static_cast<std::uint64_t>(options.resend_wait.count());
    effects.lines.push_back("mail to " + waiting.email + ": confirmation code " + options.confirmation_code);
    return json_reply(202, json::object{{"status", "confirmation_required"},
                                        {"registration_flow", waiting.flow},
                                        {"resend_available_at", iso_time(waiting.resend_at)}});
  }

  ScriptedReply confirm_registration(const RecordedRequest& request, Effects& effects) {
    const auto body = json_body(request);
    if (!body) return error_reply(400, "invalid_request");
    const auto code = text_member(*body, "code");
    if (!code) return error_reply(400, "invalid_request");
    std::lock_guard lock(mutex);
    auto registration = find_pending(*body, now_seconds());
    if (!registration) return std::move(registration.error());
    PendingRegistration& waiting = **registration;
    // The code is trimmed, so " 123456 " is accepted when the configured code is "123456".
    if (!same_secret(trim(*code), options.confirmation_code)) {
      // After the erase `waiting` dangles, which is why the function returns immediately.
      if (++waiting.failed_attempts >= kMaxConfirmationAttempts) pending.erase(lower_ascii(waiting.email));
      return error_reply(400, "invalid_confirmation_code");
    }
    // The registration is moved out before its map entry is erased, since erasing destroys the
    // object `waiting` refers to.
    const PendingRegistration confirmed = std::move(waiting);
    pending.erase(lower_ascii(confirmed.email));
    // By this point the pending entry is already gone, so a 409 here means the address must
    // register again.
    if (account_by_email(confirmed.email) != nullptr) return error_reply(409, "email_taken");
    const Account& account = add_account(random_id("usr_"), confirmed.email, confirmed.salt, confirmed.password_hash,
                                         confirmed.display_name, effects);
    return json_reply(201, sign_in(account));
  }

  // Reads {"refresh_token": ...}; the token's entry, or nothing when the body or the token is unknown.
  std::map<std::string, RefreshToken>::iterator presented_refresh_token(const RecordedRequest& request) {
    const auto body = json_body(request);
    // Every failure, including an unknown token, is returned as end(), and callers answer all of
    // them with 401.
    if (!body) return refresh_tokens.end();
    const auto token = text_member(*body, "refresh_token");
    return token ? refresh_tokens.find(*token) : refresh_tokens.end();
  }

  ScriptedReply refresh(const RecordedRequest& request, Effects& effects) {
    std::lock_guard lock(mutex);
    const auto token = presented_refresh_token(request);
    // Expiry is checked before the used flag, so an expired rotated token does not revoke
    // anything.
    if (token == refresh_tokens.end() || token->second.expires_at <= now_seconds()) {
      return error_reply(401, "invalid_token");
    }
    const std::string session_id = token->second.session_id;
    const auto session = sessions.find(session_id);
    // A token whose session was already revoked just answers 401.
    if (session == sessions.end()) return error_reply(401, "invalid_token");
    if (token->second.used) {
      // A rotated token came back: whoever holds it may have stolen it, so the session ends.
      revoke_session(session_id);
      effects.lines.push_back("refresh token used twice: session " + session_id + " revoked");
      return error_reply(401, "invalid_token");
    }
    // Marked used rather than erased, so that presenting it again is caught by the branch above.
    token->second.used = true;
    return json_reply(200, issue_tokens(session_id));
  }

  ScriptedReply logout(const RecordedRequest& request, Effects&) {
    std::lock_guard lock(mutex);
    const auto token = presented_refresh_token(request);
    // Logout ignores expiry and the used flag: any known refresh token ends its session.
    if (token == refresh_tokens.end()) return error_reply(401, "invalid_token");
    // The session id is copied because revoke_session erases the refresh entry that owns the
    // original string while still comparing against it.
    revoke_session(std::string(token->second.session_id));
    return empty_reply(204);
  }

  // The request's Origin header has to equal the service origin exactly, otherwise both recovery
  // routes answer 403 before reading the body.
  bool origin_allowed(const RecordedRequest& request) const { return request.header("Origin") == origin; }

  ScriptedReply recovery_start(const RecordedRequest& request, Effects& effects) {
    if (!origin_allowed(request)) return error_reply(403, "origin_denied");
    const auto body = json_body(request);
    const auto email = body ? text_member(*body, "email") : std::nullopt;
    if (!email) return error_reply(400, "invalid_request");
    const std::string address(trim(*email));
    // The address is validated outside the lock, and a malformed one gets invalid_email.
    if (!valid_email(address)) return error_reply(400, "invalid_email");
    std::lock_guard lock(mutex);
    // The same answer whether or not the address has an account.
    if (const Account* account = account_by_email(address)) {
      std::string token = random_text(32);
      const auto expires = now_seconds() + static_cast<std::uint64_t>(options.reset_lifetime.count());
      // The mail line is built before `token` is moved into the map key below.
      effects.lines.push_back("mail to " + account->email + ": password reset link " + origin +
                              "/password-reset#token=" + token);
      reset_links[std::move(token)] = {account->id, expires};
    }
    return json_reply(202, json::object{{"status", "accepted"}});
  }

  ScriptedReply recovery_complete(const RecordedRequest& request, Effects& effects) {
    if (!origin_allowed(request)) return error_reply(403, "origin_denied");
    const auto body = json_body(request);
    if (!body) return error_reply(400, "invalid_request");
    const auto token = text_member(*body, "token");
    const auto password = text_member(*body, "password");
    if (!token || !password) return error_reply(400, "invalid_request");
    std::lock_guard lock(mutex);
    const auto link = reset_links.find(*token);
    // An unknown token answers reset_invalid, and an expired one is erased and answers
    // reset_expired.
    if (link == reset_links.end()) return error_reply(400, "reset_invalid");
    if (link->second.expires_at <= now_seconds()) {
      reset_links.erase(link);
      return error_reply(400, "reset_expired");
    }
    // A weak password leaves the link in place, so the same link can be tried again.
    if (!valid_password(*password)) return error_reply(400, "weak_password");
    const std::string account_id = link->second.account_id;
    // From here the link is used up whatever follows.
    reset_links.erase(link);
    const auto account = accounts.find(account_id);
    if (account == accounts.end()) return error_reply(400, "reset_invalid");
    account->second.salt = random_text(12);
    account->second.password_hash = password_hash(account->second.salt, *password);
    // Every session of the account ends, including the one that asked for the reset, if it had
    // one.
    revoke_account_sessions(account_id);
    effects.lines.push_back("password changed for " + account->second.email + ": its sessions were revoked");
    return json_reply(200, json::object{{"status", "password_changed"}});
  }

  ScriptedReply profile_get(const RecordedRequest& request, Effects&) {
    std::lock_guard lock(mutex);
    const Account* account = authorize(request);
    if (account == nullptr) return error_reply(401, "unauthorized");
    return json_reply(200, own_profile(*account));
  }

  // profile_update (JSON); the avatar upload shares the path but comes as a multipart form.
  ScriptedReply profile_update(const RecordedRequest& request, Effects&) {
    std::lock_guard lock(mutex);
    Account* account = authorize(request);
    if (account == nullptr) return error_reply(401, "unauthorized");
    const auto type = request.header("Content-Type");
    // Any multipart body answers 501 after the bearer check, because avatar upload is not served.
    if (type && starts_with_ignoring_case(*type, "multipart/")) return error_reply(501, "unsupported_operation");
    const auto body = json_body(request);
    if (!body) return error_reply(400, "invalid_request");
    // Changes are applied to a copy, so any rejected key leaves the account exactly as it was.
    Account changed = *account;
    for (const auto& [key, value] : *body) {
      if (!value.is_string() && !value.is_null()) return error_reply(400, "invalid_request");
      // JSON null counts as empty text: it clears nickname, status, theme or locale and is
      // rejected for display_name.
      const std::string text = value.is_string() ? std::string(trim(value.as_string())) : std::string();
      if (has_control(text)) return error_reply(400, "invalid_request");
      if (key == "display_name") {
        if (text.empty() || characters(text) > kMaxDisplayNameCharacters) {
          return error_reply(400, "invalid_display_name");
        }
        changed.display_name = text;
      } else if (key == "nickname") {
        // A nickname also signs in, so it is unique and cannot look like an e-mail address.
        if (characters(text) > kMaxNicknameCharacters || text.find_first_of("@ ") != std::string::npos) {
          return error_reply(400, "invalid_nickname");
        }
        // account_by_identifier also matches e-mail addresses. Keeping the caller's own nickname,
        // even in different letter case, is allowed because the holder is the caller.
        const Account* holder = text.empty() ? nullptr : account_by_identifier(text);
        if (holder != nullptr && holder->id != account->id) return error_reply(409, "nickname_taken");
        changed.nickname = text;
      } else if (key == "status_text") {
        if (characters(text) > kMaxStatusCharacters) return error_reply(400, "invalid_request");
        changed.status_text = text;
      } else if (key == "theme") {
        // Only "light", "dark" or empty (null) are stored.
        if (text != "light" && text != "dark" && !text.empty()) return error_reply(400, "invalid_request");
        changed.theme = text;
      } else if (key == "locale") {
        if (text != "ru" && text != "en" && !text.empty()) return error_reply(400, "invalid_request");
        changed.locale = text;
      } else {
        return error_reply(400, "invalid_request");
      }
    }
    *account = std::move(changed);
    return json_reply(200, own_profile(*account));
  }

  // Any signed-in caller may read any account's public profile. An id without an account answers
  // 404.
  ScriptedReply public_profile_of(const std::string& id, const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    if (authorize(request) == nullptr) return error_reply(401, "unauthorized");
    const auto account = accounts.find(id);
    if (account == accounts.end()) return error_reply(404, "not_found");
    return json_reply(200, public_profile(account->second));
  }

  ScriptedReply discovery_get(const RecordedRequest& request, Effects&) {
    std::lock_guard lock(mutex);
    const Account* account = authorize(request);
    if (account == nullptr) return error_reply(401, "unauthorized");
    return json_reply(200, json::object{{"email", account->discoverable_by_email},
                                        {"phone", account->discoverable_by_phone}});
  }

  ScriptedReply discovery_update(const RecordedRequest& request, Effects&) {
    std::lock_guard lock(mutex);
    Account* account = authorize(request);
    if (account == nullptr) return error_reply(401, "unauthorized");
    const auto body = json_body(request);
    if (!body) return error_reply(400, "invalid_request");
    bool email = account->discoverable_by_email;
    bool phone = account->discoverable_by_phone;
    for (const auto& [key, value] : *body) {
      // Only boolean "email" and "phone" keys are accepted. Any other key leaves both flags
      // untouched.
      if (!value.is_bool() || (key != "email" && key != "phone")) return error_reply(400, "invalid_request");
      (key == "email" ? email : phone) = value.as_bool();
    }
    account->discoverable_by_email = email;
    account->discoverable_by_phone = phone;
    return json_reply(200, json::object{{"email", email}, {"phone", phone}});
  }

  // People whose display name contains the query (ASCII letters compared without case), or whose
  // e-mail address is the query when they allowed being found by it.
  ScriptedReply people_search(const RecordedRequest& request, Effects&) {
    std::lock_guard lock(mutex);
    const Account* caller = authorize(request);
    if (caller == nullptr) return error_reply(401, "unauthorized");
    const auto body = json_body(request);
    const auto query = body ? text_member(*body, "q") : std::nullopt;
    if (!query) return error_reply(400, "invalid_request");
    const std::string wanted = lower_ascii(trim(*query));
    json::array results;
    for (const auto& [id, account] : accounts) {
      // An empty query finds nobody, and the loop stops at the cap. Accounts are visited in id
      // order, so the first thirty matches are returned.
      if (wanted.empty() || results.size() == kMaxSearchResults) break;
      const bool by_name = lower_ascii(account.display_name).find(wanted) != std::string::npos;
      // Search by address must match the whole address, compared case-insensitively, and only for
      // accounts that opted in.
      const bool by_email = account.discoverable_by_email && lower_ascii(account.email) == wanted;
      // The caller never appears in their own results.
      if (id != caller->id && (by_name || by_email)) results.push_back(public_profile(account));
    }
    return json_reply(200, json::object{{"results", std::move(results)}, {"next_cursor", nullptr}});
  }

  // ---- serving ----

  // Runs one handler, then logs its mails and the request's outcome and adds the profile routes of
  // the accounts it created, all outside the lock.
  static ScriptedReply answer(const std::shared_ptr<State>& state, const RecordedRequest& request,
                              const std::function<ScriptedReply(Effects&)>& handle) {
    Effects effects;
    // The handler takes and releases the lock itself, so everything below runs unlocked.
    ScriptedReply reply = handle(effects);
    for (const auto& line : effects.lines) state->log(line);
    // Each new account gets its route only here, after the lock is released.
    for (const auto& id : effects.new_accounts) add_profile_route(state, id);
    // Each answered request logs one line, such as "POST /v1/auth/login -> 200".
    state->log(request.method + " " + request.path() + " -> " + std::to_string(reply.status));
    return reply;
  }

  // Serves `handle` for one method and path; the route keeps the state only weakly, because the
  // gateway may outlive the service.
  static void serve(const std::shared_ptr<State>& state, std::string method, std::string path,
                    std::function<ScriptedReply(State&, const RecordedRequest&, Effects&)> handle) {
    std::weak_ptr<State> weak = state;
    state->gateway.route(std::move(method), std::move(path), [weak, handle](const RecordedRequest& request) {
      // The temporary strong reference keeps State alive while this request is handled.
      const auto owner = weak.lock();
      if (!owner) return error_reply(503, "service_unavailable");
      return answer(owner, request, [&](Effects& effects) { return handle(*owner, request, effects); });
    });
  }

  static void add_profile_route(const std::shared_ptr<State>& state, const std::string& account_id) {
    serve(state, "GET", "/v1/profiles/" + account_id,
          [account_id](State& self, const RecordedRequest& request, Effects&) {
            // account_id is captured by value, so each route serves only its own account.
            return self.public_profile_of(account_id, request);
          });
  }

  void log(const std::string& line) const {
    // Logging is optional. Without a log function, lines are dropped.
    if (options.log) options.log(line);
  }

  // A bearer operation with a fixed answer.
  ScriptedReply signed_in_answer(const RecordedRequest& request, unsigned status, const json::value& body) {
    std::lock_guard lock(mutex);
    if (authorize(request) == nullptr) return error_reply(401, "unauthorized");
    return json_reply(status, body);
  }
};

DevService::DevService(FakeGateway& gateway, DevServiceOptions options)
    : state_(std::make_shared<State>(gateway, std::move(options))) {
  // The seed is built the same way as a confirmed registration, and its profile route is added
  // only after the lock is released.
  Effects created;
  {
    std::lock_guard lock(state_->mutex);
    const auto salt = random_text(12);
    const auto& demo = state_->options;
    // The demo account's id is fixed, and its address and password come from the options without
    // the register route's checks.
    state_->add_account("usr_demo", demo.demo_identifier, salt, password_hash(salt, demo.demo_password),
                        demo.demo_display_name, created);
  }
  for (const auto& id : created.new_accounts) State::add_profile_route(state_, id);

  using Handler = ScriptedReply (State::*)(const RecordedRequest&, Effects&);
  auto serve = [this](std::string method, std::string path, Handler handler) {
    State::serve(state_, std::move(method), std::move(path),
                 [handler](State& self, const RecordedRequest& request, Effects& effects) {
                   // Adapts a member-function pointer to the handler signature State::serve
                   // expects.
                   return (self.*handler)(request, effects);
                 });
  };
  serve("GET", "/healthz", &State::health);
  serve("POST", "/v1/auth/login", &State::login);
  serve("POST", "/v1/auth/register", &State::register_account);
  serve("POST", "/v1/auth/register/resend", &State::resend_code);
  serve("POST", "/v1/auth/register/confirm", &State::confirm_registration);
  serve("POST", "/v1/auth/refresh", &State::refresh);
  serve("POST", "/v1/auth/logout", &State::logout);
  serve("POST", "/v1/auth/password-recovery/request", &State::recovery_start);
  serve("POST", "/v1/auth/password-recovery/confirm", &State::recovery_complete);
  serve("GET", "/v1/profile", &State::profile_get);
  serve("PATCH", "/v1/profile", &State::profile_update);
  serve("GET", "/v1/profile/discovery", &State::discovery_get);
  serve("PATCH", "/v1/profile/discovery", &State::discovery_update);
  serve("POST", "/v1/discovery/users", &State::people_search);

  // Signed-in operations with a fixed answer: lists that stay empty (this service keeps no
  // conversations or contacts), and what it cannot do at all.
  auto fixed = [this](std::string method, std::string path, unsigned status, json::value body) {
    State::serve(state_, std::move(method), std::move(path),
                 [status, body](State& self, const RecordedRequest& request, Effects&) {
                   // The reply body is captured by value and serialised again for each request,
                   // after the bearer check.
                   return self.signed_in_answer(request, status, body);
                 });
  };
  fixed("GET", "/v1/chats", 200,
        json::object{{"conversations", json::array{}},
                     {"next_before_created_at", nullptr},
                     {"next_before_conversation_id", nullptr}});
  fixed("GET", "/v1/contacts", 200, json::object{{"contacts", json::array{}}});
  fixed("GET", "/v1/discovery/conversations", 200, json::object{{"results", json::array{}}});
  fixed("GET", "/v1/search/messages", 200, json::object{{"hits", json::array{}}, {"estimated_total_hits", 0}});
  const json::value unsupported = json::object{{"error", "unsupported_operation"}};
  for (const auto& [method, path] : {std::pair{"POST", "/v1/contacts"}, std::pair{"POST", "/v1/chats/direct"},
                                     std::pair{"POST", "/v1/chats/groups"}, std::pair{"POST", "/v1/channels"},
                                     std::pair{"POST", "/v1/uploads"}, std::pair{"GET", "/v1/ws"}}) {
    // These answer 501 unsupported_operation to signed-in callers, and 401 to everyone else.
    fixed(method, path, 501, unsupported);
  }
}

// Releasing state_ leaves the gateway's routes holding only weak references, so they answer 503
// once no request still holds the State.
DevService::~DevService() = default;

const DevServiceOptions& DevService::options() const { return state_->options; }

std::size_t DevService::active_sessions() const {
  std::lock_guard lock(state_->mutex);
  // Counts every live session, including those whose tokens have all expired, since expiry never
  // removes sessions.
  return state_->sessions.size();
}

std::size_t DevService::accounts() const {
  std::lock_guard lock(state_->mutex);
  return state_->accounts.size();
}

}  // namespace kivra::test
