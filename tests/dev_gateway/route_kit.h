// Helpers the route handlers share: reading members of the JSON body and values of the query the way
// the service's rules want them, and finding a conversation the caller may see. A helper that refuses
// returns the reply to answer instead of its value.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dev_gateway/call.h"
#include "dev_gateway/messaging.h"

namespace kivra::dev_gateway {

template <typename T>
using Checked = std::expected<T, HttpReply>;

[[nodiscard]] inline std::unexpected<HttpReply> refuse(unsigned status, std::string_view code) {
  return std::unexpected(error_reply(status, code));
}

// A string member: absent gives nothing; present must be a string, else 400 `code`.
[[nodiscard]] inline Checked<std::optional<std::string>> optional_text(const Call& call, std::string_view key,
                                                                       std::string_view code = "invalid_request") {
  const auto* value = call.member(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return refuse(400, code);
  return std::optional<std::string>(std::string(value->as_string()));
}

// A string member that must be there.
[[nodiscard]] inline Checked<std::string> required_text(const Call& call, std::string_view key,
                                                        std::string_view code = "invalid_request") {
  auto text = optional_text(call, key, code);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return refuse(400, code);
  return std::move(**text);
}

// An integer member (not 1.0, not a string) from `min` to `max`; absent gives `fallback` when there is
// one, else 400.
[[nodiscard]] inline Checked<std::int64_t> integer_member(const Call& call, std::string_view key, std::int64_t min,
                                                          std::int64_t max, std::optional<std::int64_t> fallback,
                                                          std::string_view code = "invalid_request") {
  const auto* value = call.member(key);
  if (value == nullptr || value->is_null()) {
    if (fallback) return *fallback;
    return refuse(400, code);
  }
  std::int64_t number = 0;
  if (value->is_int64()) {
    number = value->as_int64();
  } else if (value->is_uint64() && value->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    number = static_cast<std::int64_t>(value->as_uint64());
  } else {
    return refuse(400, code);
  }
  if (number < min || number > max) return refuse(400, code);
  return number;
}

// A decimal query value from `min` to `max` ("-3" allowed when `min` is negative); absent gives
// `fallback` when there is one, else 400.
[[nodiscard]] inline Checked<std::int64_t> query_integer(const Call& call, std::string_view key, std::int64_t min,
                                                         std::int64_t max, std::optional<std::int64_t> fallback,
                                                         std::string_view code = "invalid_query") {
  const std::string* text = call.query_value(key);
  if (text == nullptr) {
    if (fallback) return *fallback;
    return refuse(400, code);
  }
  std::string_view digits = *text;
  bool negative = false;
  if (digits.starts_with('-')) {
    negative = true;
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 18) return refuse(400, code);
  std::int64_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return refuse(400, code);
    number = number * 10 + (c - '0');
  }
  if (negative) number = -number;
  if (number < min || number > max) return refuse(400, code);
  return number;
}

// The conversation named by the path value `key`, when the caller may read it: an unknown or removed one
// is 404 {"error":"conversation_not_found"}, one of others 403 {"error":"forbidden"}.
[[nodiscard]] inline Checked<ChatIndex> readable_chat(Call& call, std::string_view id) {
  const auto index = call.store.chat_index(id);
  if (!index || call.store.chats[*index].removed) return refuse(404, "conversation_not_found");
  if (!can_read(call.store.chats[*index], call.caller)) return refuse(403, "forbidden");
  return *index;
}

// The six operations that never concern secret chats answer what the program itself would.
[[nodiscard]] inline bool names_secret_chat(std::string_view id) { return id.starts_with("sch_"); }

}  // namespace kivra::dev_gateway
