/*
 * Turns a gateway reply into the caller's value in two steps. check_reply_head judges the status
 * and headers before any body byte and yields the BodyPlan. Once the body is read,
 * build_reply_body maps it by kind: non-2xx replies become an error object, json successes a
 * key-sorted value, and health replies a fixed {"status":"ok"}.
 */
#include "gateway/reply_mapping.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/ascii.h"
#include "base/json_parse.h"
#include "base/json_write.h"
#include "gateway/binary_body.h"

namespace kivra::gateway {

namespace json = boost::json;

namespace {

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Passed on only when it is 1 to 80 lower-case ASCII letters, digits or underscores, so
// "Not_Found" or an empty code is refused.
bool is_usable_error_code(std::string_view code) {
  if (code.empty() || code.size() > 80) return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Tab or printable ASCII 0x20 to 0x7E; any other byte, non-ASCII included, makes the header
// unusable.
bool is_visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace

// 1xx is unusable and 3xx a refused redirect, while 2xx, 4xx and 5xx go on. A declared length
// above the cap is refused before reading, and only a binary success is marked for encoding as it
// arrives.
Result<BodyPlan> check_reply_head(ResponseKind kind, const ReplyHead& head) {
  if (head.status < 200) return fail(Code::gateway_unavailable);
  if (head.status >= 300 && head.status <= 399) return fail(Code::gateway_redirect_denied);
  BodyPlan plan;
  plan.cap = reply_body_cap(kind, head.status);
  if (head.declared_length && *head.declared_length > plan.cap) return fail(Code::response_too_large);
  plan.media_type = reply_media_type(head.content_type);
  if (head.retry_after) plan.retry_after = usable_retry_after(*head.retry_after);
  plan.encode_as_binary = kind == ResponseKind::binary && is_success(head.status);
  return plan;
}

Result<json::value> build_reply_body(ResponseKind kind, const BodyPlan& plan, unsigned status, std::string_view bytes) {
  // Every non-2xx reply, of any kind, becomes the error object from its bytes.
  if (!is_success(status)) return map_gateway_error_body(bytes, plan.retry_after);
  switch (kind) {
    case ResponseKind::json: {
      if (bytes.empty()) return json::value(nullptr);
      auto parsed = parse_json(bytes);
      if (!parsed) return fail(Code::invalid_gateway_response);
      sort_keys_deep(*parsed);  // a generic value: written in ascending key order like every other
      return std::move(*parsed);
    }
    // A binary success is encoded while read, so reaching here falls through to internal_error.
    case ResponseKind::binary:
      break;  // encoded while it arrives
    case ResponseKind::health:
      return map_health_reply(status, plan.media_type, bytes);
  }
  return fail(Code::internal_error);
}

// A type without a canonical form is written as kOctetStream.
json::value binary_payload_value(json::string text, std::string_view media_type) {
  json::object payload;
  payload.emplace("bytes_base64", std::move(text));
  payload.emplace("content_type", canonical_content_type(media_type).value_or(kOctetStream));
  return payload;
}

// The gateway's top-level "error" string replaces the default only when usable. A body that is not
// JSON, not an object, or has a non-string "error" keeps "gateway_request_failed".
json::value map_gateway_error_body(std::string_view bytes, std::optional<std::uint32_t> retry_after) {
  json::object body;
  body["error"] = "gateway_request_failed";
  if (auto parsed = parse_json(bytes)) {
    if (const auto* object = parsed->if_object()) {
      if (const auto* error = object->if_contains("error")) {
        if (const auto* code = error->if_string(); code != nullptr && is_usable_error_code(*code)) {
          body["error"] = *code;
        }
      }
    }
  }
  if (retry_after) body["retry_after"] = *retry_after;
  return body;
}

// Up only for status 200 with a JSON object whose "status" is "ok", or text/plain of exactly "ok"
// or "ok\n". Anything else, 204 or "OK" included, is refused.
Result<json::value> map_health_reply(unsigned status, std::string_view media_type, std::string_view bytes) {
  bool up = false;
  if (status == 200 && media_type == "application/json") {
    if (auto parsed = parse_json(bytes)) {
      if (const auto* object = parsed->if_object()) {
        const auto* value = object->if_contains("status");
        up = value != nullptr && value->is_string() && value->get_string() == "ok";
      }
    }
  } else if (status == 200 && media_type == "text/plain") {
    up = bytes == "ok" || bytes == "ok\n";
  }
  if (!up) return fail(Code::invalid_gateway_response);
  json::object body;
  body["status"] = "ok";
  return json::value(std::move(body));
}

// Accepts only whole seconds, an optional "+" then digits, up to 3600. "+120" gives 120, while
// "7200", "-5" and a date form give nothing.
std::optional<std::uint32_t> usable_retry_after(std::string_view value) {
  if (!is_visible_ascii_or_tab(value)) return std::nullopt;
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;  // beyond 32 bits
  if (seconds > 3600) return std::nullopt;
  return seconds;
}

// "Application/JSON; charset=utf-8" gives "application/json". A missing or unprintable header, or
// a type without a canonical form, gives kOctetStream.
std::string_view reply_media_type(std::optional<std::string_view> content_type) {
  if (!content_type || !is_visible_ascii_or_tab(*content_type)) return kOctetStream;
  std::string_view type = content_type->substr(0, content_type->find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (equals_ignoring_ascii_case(type, "application/json")) return "application/json";
  return canonical_content_type(type).value_or(kOctetStream);
}

}  // namespace kivra::gateway
