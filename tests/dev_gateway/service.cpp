/*
 * Answers gateway requests in a fixed order: the router picks the route, then the checks that need
 * no store (body kind, JSON shape and keys, query keys) are run and any refusal is held back. The
 * service's one lock is then taken, the clock is read and bearer credentials are checked against
 * the store, so a bad token answers 401 even when the body or query was also wrong. Only then is a
 * held refusal returned, or the route's handler called with the parsed parts. Realtime link checks
 * and automatic answers take the same lock.
 */
#include "dev_gateway/service.h"

#include <algorithm>
#include <variant>

#include "base/json_parse.h"
#include "dev_gateway/auth.h"
#include "dev_gateway/reply_generator.h"

namespace kivra::dev_gateway {

namespace {

// Compares only the media type before any ";", trimmed and lowered, so "Application/JSON;
// charset=utf-8" matches "application/json"; a missing header never matches.
bool has_type(const HttpRequest& request, std::string_view prefix) {
  const auto type = request.header("Content-Type");
  return type && lower_ascii(trim(type->substr(0, type->find(';')))).starts_with(prefix);
}

bool listed(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The JSON object of a body that must be one, or the refusal.
std::variant<boost::json::object, HttpReply> read_json_body(const HttpRequest& request, const Route& route) {
  if (!has_type(request, "application/json")) return error_reply(415, "unsupported_media_type");
  auto parsed = parse_json(request.body);
  if (!parsed) return error_reply(400, "invalid_json");
  if (!parsed->is_object()) return error_reply(400, "invalid_request");
  for (const auto& entry : parsed->as_object()) {
    if (!listed(route.body_keys, entry.key())) return error_reply(400, "invalid_request");
  }
  return std::move(parsed->as_object());
}

}  // namespace

Service::Service(ServiceOptions options) : options_(std::move(options)) {
  router_.add(auth_routes());
  router_.add(profile_routes());
  router_.add(contact_routes());
  router_.add(conversation_routes());
  router_.add(group_routes());
  router_.add(message_routes());
  router_.add(media_routes());
}

std::size_t Service::body_cap(std::string_view method, std::string_view path) const {
  return router_.body_cap(method, path);
}

HttpReply Service::handle(const HttpRequest& request, Effects& effects) {
  // A router refusal (404, 405, 400 invalid_id) is returned at once, before credentials are looked
  // at.
  const auto match = router_.match(request.method, request.path());
  if (match.refusal) return *match.refusal;
  const Route& route = *match.route;

  // What can be checked without the store is checked before the lock; its refusal is answered after
  // the credentials, as a real service authenticates first.
  std::optional<HttpReply> refusal;
  boost::json::object body;
  // A json_or_multipart route reads JSON unless the Content-Type is multipart, leaving the
  // multipart body to the handler.
  const bool wants_json = route.body == BodyKind::json ||
                          (route.body == BodyKind::json_or_multipart && !has_type(request, "multipart/"));
  if (route.body == BodyKind::none && !request.body.empty()) {
    refusal = error_reply(400, "unexpected_body");
  } else if (wants_json) {
    auto read = read_json_body(request, route);
    if (auto* reply = std::get_if<HttpReply>(&read)) {
      refusal = std::move(*reply);
    } else {
      body = std::move(std::get<boost::json::object>(read));
    }
  }
  // The query is parsed even when a refusal is already held; it is dereferenced later only when no
  // refusal exists, which implies it parsed.
  auto query = parse_query(request.query());
  if (!refusal && !query) refusal = error_reply(400, "invalid_query");
  if (!refusal) {
    for (const auto& entry : *query) {
      if (!listed(route.query_keys, entry.first)) {
        refusal = error_reply(400, "invalid_query");
        break;
      }
    }
  }

  // Everything from here touches the store, so the clock is read and credentials checked under the
  // lock.
  std::lock_guard lock(mutex_);
  Call call{store_, options_, request, effects};
  call.now = options_.clock();
  if (route.access == Access::bearer) {
    auto bearer = authenticate(store_, request.header("Authorization"), call.now);
    if (!bearer) {
      HttpReply reply = error_reply(401, "unauthorized");
      reply.headers.emplace_back("WWW-Authenticate", "Bearer");
      return reply;
    }
    call.caller = bearer->account;
    call.session_id = std::move(bearer->session_id);
  }
  // A held refusal is returned only after authentication has passed or was not needed.
  if (refusal) return std::move(*refusal);
  call.params = match.params;
  call.query = std::move(*query);
  call.body = std::move(body);
  return route.handler(call);
}

std::optional<LinkOwner> Service::authorize_link(std::optional<std::string_view> authorization) {
  std::lock_guard lock(mutex_);
  const auto bearer = authenticate(store_, authorization, options_.clock());
  if (!bearer) return std::nullopt;
  // Returns the account's public identifier, looked up by the index the session holds.
  return LinkOwner{bearer->session_id, store_.accounts[bearer->account].id};
}

// Effects collected here are carried out by the caller after the lock is released.
void Service::answer_message(const ReplyJob& job, Effects& effects) {
  std::lock_guard lock(mutex_);
  answer(store_, job, options_.clock(), effects);
}

}  // namespace kivra::dev_gateway
