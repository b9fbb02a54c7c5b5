// Routing by path template, as a real service routes: "/v1/chats/:chat_id/messages" matches any safe
// identifier in place of ":chat_id". Of the templates that match a path, literal segments win over
// placeholders ("/messages/context" before "/messages/:message_id"). A path no template matches is 404
// {"error":"not_found"}; a path that matches only with other methods is 405
// {"error":"method_not_allowed"} with an Allow header; a placeholder value that is not a safe identifier
// (1 to 128 ASCII letters, digits, "-" or "_") is 400 {"error":"invalid_id"}.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dev_gateway/http.h"

namespace kivra::dev_gateway {

struct Call;
using Handler = HttpReply (*)(Call&);

enum class Access {
  public_,  // no credentials
  bearer,   // a valid access token, else 401 {"error":"unauthorized"}
};

enum class BodyKind {
  none,               // no body (an empty one)
  json,               // a JSON object of the permitted keys, Content-Type application/json
  raw,                // bytes with their own Content-Type (uploads)
  json_or_multipart,  // a JSON object, or a multipart form (the profile's two kinds of update)
};

struct Route {
  std::string_view method;
  std::string_view path;  // template
  Access access = Access::bearer;
  BodyKind body = BodyKind::none;
  std::span<const std::string_view> query_keys;  // the only query keys accepted
  std::span<const std::string_view> body_keys;   // the only keys a JSON body may hold
  Handler handler = nullptr;
};

// Largest bodies read, by kind. JSON bodies and uploads share the catalogue's limit of 25 MiB; a request
// without a body may still carry a small one, which is then refused.
inline constexpr std::size_t kJsonBodyCap = 26'214'400;
inline constexpr std::size_t kUploadCap = 26'214'400;
inline constexpr std::size_t kStrayBodyCap = 65'536;

struct RouteParams {
  std::vector<std::pair<std::string_view, std::string_view>> values;  // views into the route and the path
  [[nodiscard]] std::string_view get(std::string_view name) const;
};

class Router {
 public:
  void add(std::span<const Route> routes);

  struct Match {
    const Route* route = nullptr;  // null when `refusal` is set
    RouteParams params;
    std::optional<HttpReply> refusal;
  };
  // `path` must stay alive as long as the match's parameters are used.
  [[nodiscard]] Match match(std::string_view method, std::string_view path) const;

  // The largest body worth reading for this request before it is refused with 413.
  [[nodiscard]] std::size_t body_cap(std::string_view method, std::string_view path) const;

 private:
  struct Entry {
    const Route* route;
    std::vector<std::string_view> segments;
    std::size_t literals;
  };
  std::vector<Entry> entries_;
};

}  // namespace kivra::dev_gateway
