/*
 * Splits route templates into segments once. A request path is then matched against every template
 * of the same length, and the fitting template for the method with the most literal segments is
 * chosen. When only templates of other methods fit, or a more literal one does, the result is a
 * 404 or a 405 refusal carrying an Allow list. Placeholder values are checked and returned as
 * views into the template and the path. body_cap runs the same match to choose how much of a body
 * to read.
 */
#include "dev_gateway/router.h"

#include "base/safe_id.h"

namespace kivra::dev_gateway {

namespace {

// The segments between "/": "/v1/chats" gives "v1", "chats". A path that does not begin with "/", or
// has an empty segment (a doubled or trailing "/"), gives nothing.
std::optional<std::vector<std::string_view>> split_path(std::string_view path) {
  // Example: "/" leaves an empty remainder whose first segment is empty, so it gives nothing;
  // "/v1//x" fails at its empty middle segment.
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> segments;
  path.remove_prefix(1);
  while (true) {
    const auto end = path.find('/');
    const auto segment = path.substr(0, end);
    if (segment.empty()) return std::nullopt;
    segments.push_back(segment);
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return segments;
}

std::size_t cap_of(BodyKind kind) {
  switch (kind) {
    case BodyKind::none: return kStrayBodyCap;
    case BodyKind::json: return kJsonBodyCap;
    case BodyKind::raw: return kUploadCap;
    case BodyKind::json_or_multipart: return kJsonBodyCap;
  }
  return kStrayBodyCap;
}

}  // namespace

std::string_view RouteParams::get(std::string_view name) const {
  for (const auto& [key, value] : values) {
    if (key == name) return value;
  }
  return {};
}

void Router::add(std::span<const Route> routes) {
  for (const auto& route : routes) {
    auto segments = split_path(route.path);
    if (!segments) continue;
    std::size_t literals = 0;
    // Literal segments are counted so the more specific template wins:
    // "/v1/chats/:chat_id/messages" has 3, and a placeholder has 0.
    for (const auto segment : *segments) literals += segment.front() == ':' ? 0 : 1;
    entries_.push_back(Entry{&route, std::move(*segments), literals});
  }
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match match;
  const auto segments = split_path(path);
  const Entry* best = nullptr;
  std::string allowed;
  std::size_t best_allowed_literals = 0;
  bool any_template = false;
  if (segments) {
    for (const auto& entry : entries_) {
      if (entry.segments.size() != segments->size()) continue;
      bool fits = true;
      for (std::size_t i = 0; i < segments->size() && fits; ++i) {
        fits = entry.segments[i].front() == ':' || entry.segments[i] == (*segments)[i];
      }
      if (!fits) continue;
      if (entry.route->method == method) {
        // On equal literal counts, the template added first is kept.
        if (best == nullptr || entry.literals > best->literals) best = &entry;
        continue;
      }
      // Other methods of the most literal templates that fit make the Allow list.
      if (!any_template || entry.literals > best_allowed_literals) {
        allowed.clear();
        best_allowed_literals = entry.literals;
      }
      if (entry.literals == best_allowed_literals) {
        if (!allowed.empty()) allowed += ", ";
        allowed += entry.route->method;
      }
      any_template = true;
    }
  }
  // A template of another method that is more literal than the best one for this method wins.
  // Example: with POST ".../messages/context" (4 literals) and GET ".../messages/:message_id" (3),
  // GET ".../messages/context" is 405 with Allow: POST.
  if (best == nullptr || (any_template && best_allowed_literals > best->literals)) {
    if (!any_template) {
      match.refusal = error_reply(404, "not_found");
      return match;
    }
    HttpReply refusal = error_reply(405, "method_not_allowed");
    refusal.headers.emplace_back("Allow", allowed);
    match.refusal = std::move(refusal);
    return match;
  }
  for (std::size_t i = 0; i < segments->size(); ++i) {
    const auto placeholder = best->segments[i];
    if (placeholder.front() != ':') continue;
    const auto value = (*segments)[i];
    if (!is_safe_id(value)) {
      match.refusal = error_reply(400, "invalid_id");
      return match;
    }
    // The leading ':' is dropped from the parameter's name.
    match.params.values.emplace_back(placeholder.substr(1), value);
  }
  match.route = best->route;
  return match;
}

std::size_t Router::body_cap(std::string_view method, std::string_view path) const {
  const Match found = match(method, path);
  // Any refusal (404, 405 or invalid_id) leaves no route, so only the small stray-body cap
  // applies.
  return found.route == nullptr ? kStrayBodyCap : cap_of(found.route->body);
}

}  // namespace kivra::dev_gateway
