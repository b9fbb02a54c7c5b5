// The gateway reply mapping: the verdict on a reply head, the body built from the reply's bytes (the
// error body of a non-2xx reply, a JSON success, the health reply, a binary payload), the Retry-After
// value and the media type of a reply. The input is split into a status, a header value and a body.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>

#include "base/base64.h"
#include "fuzz_support.h"
#include "gateway/binary_body.h"
#include "gateway/exchange.h"

using namespace kivra;
using kivra::fuzz::require;

namespace {

// A usable code is 1 to 80 bytes of lowercase letters, digits and "_": "gateway_unavailable"
// passes, but "Bad-Code" fails on "B".
bool is_error_code(std::string_view code) {
  if (code.empty() || code.size() > 80) return false;
  for (const char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Inclusive on both ends: 200 and 299 count, 300 does not.
bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// The verdict on a head declaring the body's real length, and the body built from it, for one kind.
void check_reply(gateway::ResponseKind kind, unsigned status, const std::string& header, const std::string& body) {
  gateway::ReplyHead head;
  head.status = status;
  // The declared length is the real size, so a refusal can only come from the status or the cap,
  // never from a length mismatch.
  head.declared_length = body.size();
  // One header string is read both as Retry-After and as Content-Type, so a single input exercises
  // both readers.
  head.retry_after = header;
  head.content_type = header;
  const auto plan = gateway::check_reply_head(kind, head);
  // The checks run in this order, so a 1xx head with a body over the cap must still be refused as
  // gateway_unavailable, not as too large.
  if (status < 200) {
    require(!plan && plan.error() == Code::gateway_unavailable, "an interim head is no reply");
    return;
  }
  if (status >= 300 && status <= 399) {
    require(!plan && plan.error() == Code::gateway_redirect_denied, "a redirect is refused");
    return;
  }
  // The cap depends on kind and status: a body of exactly cap bytes is read, while cap + 1 bytes
  // is refused.
  const std::size_t cap = gateway::reply_body_cap(kind, status);
  if (body.size() > cap) {
    require(!plan && plan.error() == Code::response_too_large, "a declared length over the cap is refused");
    return;
  }
  require(plan.has_value(), "a head within the rules is read");
  require(plan->cap == cap, "the plan's cap is the cap of the kind and status");
  require(plan->media_type == gateway::reply_media_type(header), "the plan's media type is the reply's");
  require(plan->retry_after == gateway::usable_retry_after(header), "the plan's Retry-After is the usable one");
  require(plan->encode_as_binary == (kind == gateway::ResponseKind::binary && is_success(status)),
          "exactly a binary success is encoded as it arrives");

  if (plan->encode_as_binary) {
    // The body is base64 encoded and the result must be an object of two members, one of them a
    // string named content_type.
    const boost::json::value payload = gateway::binary_payload_value(boost::json::string(encode_base64_standard(body)),
                                                                     plan->media_type);
    const auto* object = payload.if_object();
    require(object != nullptr && object->size() == 2, "a binary payload has two members");
    const auto* type = object->if_contains("content_type");
    require(type != nullptr && type->is_string(), "a binary payload names its content type");
    return;
  }
  const auto built = gateway::build_reply_body(kind, *plan, status, body);
  // Statuses 1xx and 3xx have already returned, so this covers 400 to 599.
  if (!is_success(status)) {
    require(built.has_value() && *built == gateway::map_gateway_error_body(body, plan->retry_after),
            "a reply outside 2xx carries the mapped error body");
    return;
  }
  switch (kind) {
    case gateway::ResponseKind::json:
      // An empty body must become null; a non-empty one may be refused, but only with
      // invalid_gateway_response.
      if (body.empty()) require(built.has_value() && built->is_null(), "an empty JSON success is null");
      if (!built) require(built.error() == Code::invalid_gateway_response, "a JSON success refusal is the reply's");
      break;
    case gateway::ResponseKind::health: {
      const auto health = gateway::map_health_reply(status, plan->media_type, body);
      require(built.has_value() == health.has_value(), "a health success is the health mapping");
      break;
    }
    case gateway::ResponseKind::binary:
      // A binary success has already returned at the encode branch, so reaching this case aborts.
      require(false, "a binary success is never built from kept bytes");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The range covers interim, success, redirect and error statuses alike.
  const unsigned status = input.ConsumeIntegralInRange<unsigned>(100, 599);
  const std::string header = input.ConsumeRandomLengthString(256);
  const std::string body = input.ConsumeRemainingBytesAsString();

  const auto retry = gateway::usable_retry_after(header);
  // If a Retry-After value is usable, it must be at most 3600 seconds.
  if (retry) require(*retry <= 3600, "a usable Retry-After is at most 3600 seconds");

  const boost::json::value error = gateway::map_gateway_error_body(body, retry);
  const auto* object = error.if_object();
  require(object != nullptr, "an error body is an object");
  // For example, a usable Retry-After gives two members, error and retry_after, and an unusable
  // one gives error alone.
  require(object->size() == (retry ? 2u : 1u), "an error body holds error and, with Retry-After, retry_after");
  const auto* code = object->if_contains("error");
  require(code != nullptr && code->is_string() && is_error_code(code->get_string()), "error is a usable code");

  const std::string_view media = gateway::reply_media_type(header);
  require(media == "application/json" || gateway::canonical_content_type(media) == media,
          "a reply's media type is JSON or canonical");
  // A missing header must fall back to kOctetStream.
  require(gateway::reply_media_type(std::nullopt) == gateway::kOctetStream, "no Content-Type is octet-stream");

  auto health = gateway::map_health_reply(status, media, body);
  // No other status can map to a healthy reply, even with a matching body.
  if (health) require(status == 200, "only a 200 reply can be a healthy one");

  // The same status, header and body are checked under all three kinds.
  for (const auto kind : {gateway::ResponseKind::json, gateway::ResponseKind::binary, gateway::ResponseKind::health}) {
    check_reply(kind, status, header, body);
  }
  return 0;
}
