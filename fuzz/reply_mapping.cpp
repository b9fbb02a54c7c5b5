// The gateway reply mapping: the error body of a non-2xx reply, the health reply, the Retry-After value
// and the media type of a reply. The input is split into a header value and a body.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "gateway/binary_body.h"
#include "gateway/exchange.h"

using namespace kivra;
using kivra::fuzz::require;

namespace {

bool is_error_code(std::string_view code) {
  if (code.empty() || code.size() > 80) return false;
  for (const char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const unsigned status = input.ConsumeIntegralInRange<unsigned>(100, 599);
  const std::string header = input.ConsumeRandomLengthString(256);
  const std::string body = input.ConsumeRemainingBytesAsString();

  const auto retry = gateway::usable_retry_after(header);
  if (retry) require(*retry <= 3600, "a usable Retry-After is at most 3600 seconds");

  const boost::json::value error = gateway::map_gateway_error_body(body, retry);
  const auto* object = error.if_object();
  require(object != nullptr, "an error body is an object");
  require(object->size() == (retry ? 2u : 1u), "an error body holds error and, with Retry-After, retry_after");
  const auto* code = object->if_contains("error");
  require(code != nullptr && code->is_string() && is_error_code(code->get_string()), "error is a usable code");

  const std::string_view media = gateway::reply_media_type(header);
  require(media == "application/json" || gateway::canonical_content_type(media) == media,
          "a reply's media type is JSON or canonical");
  require(gateway::reply_media_type(std::nullopt) == gateway::kOctetStream, "no Content-Type is octet-stream");

  auto health = gateway::map_health_reply(status, media, body);
  if (health) require(status == 200, "only a 200 reply can be a healthy one");
  return 0;
}
