// One request as a route handler sees it once the service has matched its route and checked what every
// route checks (credentials, query keys, body kind and keys): the store under the service's lock, the
// caller, the path values, the query and the JSON body, and the effects to carry out after the lock.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "dev_gateway/effects.h"
#include "dev_gateway/http.h"
#include "dev_gateway/router.h"
#include "dev_gateway/store.h"

namespace kivra::dev_gateway {

struct ServiceOptions {
  std::string issuer;                   // the `iss` of every token: the gateway's origin
  std::string confirmation_code = "123456";  // the code every registration "mails"
  std::chrono::seconds access_lifetime{300};
  std::chrono::seconds refresh_lifetime{std::chrono::hours(24 * 30)};
  std::chrono::seconds resend_wait{20};                 // until a new confirmation code may be asked for
  std::chrono::seconds confirmation_lifetime{15 * 60};  // of a pending registration
  std::chrono::seconds reset_lifetime{30 * 60};         // of a password reset link
  std::chrono::milliseconds video_processing{1500};     // a finalized video is "processing" this long
  std::function<Millis()> clock = wall_clock_millis;
};

struct Call {
  Store& store;
  const ServiceOptions& options;
  const HttpRequest& request;
  Effects& effects;
  Millis now = 0;
  RouteParams params;
  std::map<std::string, std::string, std::less<>> query;
  boost::json::object body;  // the JSON body, when the route takes one and it is JSON
  AccountIndex caller = kNoAccount;
  std::string session_id;

  [[nodiscard]] Account& account() { return store.accounts[caller]; }
  [[nodiscard]] std::string_view param(std::string_view name) const { return params.get(name); }
  [[nodiscard]] const std::string* query_value(std::string_view key) const {
    const auto found = query.find(key);
    return found == query.end() ? nullptr : &found->second;
  }
  [[nodiscard]] const boost::json::value* member(std::string_view key) const { return body.if_contains(key); }
};

// The route tables of the areas of the service, each in its own file.
[[nodiscard]] std::span<const Route> auth_routes();
[[nodiscard]] std::span<const Route> profile_routes();
[[nodiscard]] std::span<const Route> contact_routes();
[[nodiscard]] std::span<const Route> conversation_routes();
[[nodiscard]] std::span<const Route> group_routes();
[[nodiscard]] std::span<const Route> message_routes();
[[nodiscard]] std::span<const Route> media_routes();

}  // namespace kivra::dev_gateway
