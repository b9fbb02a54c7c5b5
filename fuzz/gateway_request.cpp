// A gateway request from the page, read and prepared for the wire: whatever preparation lets through
// must go to the configured origin and nowhere else, with a body within its limit.
#include <optional>
#include <string_view>

#include "base/json_parse.h"
#include "fuzz_support.h"
#include "gateway/prepare.h"
#include "gateway/request.h"

using namespace kivra;
using kivra::fuzz::require;

namespace {

// Built once, on the first call, and shared by every input; it is dereferenced without a check, so
// its fixed text must always be accepted.
const gateway::GatewayOrigin& configured_origin() {
  static const gateway::GatewayOrigin origin = *gateway::parse_gateway_origin("https://gateway.example:8443");
  return origin;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = parse_json(fuzz::text_of(data, size));
  if (!value) return 0;
  // The parsed value is not used again, so it is moved. Refused requests end the input: only
  // accepted ones reach preparation.
  auto request = gateway::read_gateway_request(std::move(*value));
  if (!request) return 0;

  const auto& origin = configured_origin();
  auto prepared = gateway::prepare_gateway_request(*request, origin);
  if (!prepared) {
    const Code code = prepared.error();
    // Any refusal code outside these four aborts the run.
    require(code == Code::invalid_request || code == Code::secret_chat_unavailable ||
                code == Code::request_too_large || code == Code::invalid_avatar,
            "preparation refuses with a request code");
    return 0;
  }
  require(gateway::same_gateway_origin(origin, prepared->url), "a prepared URL is on the configured origin");
  require(prepared->url.starts_with("https://gateway.example:8443/"), "a prepared URL starts with the origin");
  require(prepared->url.find('#') == std::string::npos, "a prepared URL has no fragment");
  for (const char c : prepared->url) {
    // Spaces, CR, LF and bytes from 0x7f up are all excluded here.
    require(c > ' ' && c < 0x7f, "a prepared URL is visible ASCII (nothing can split the request line)");
  }
  require(prepared->operation == request->operation, "the operation is kept");
  // An absent body passes; a present one may be at most kJsonBodyLimit bytes.
  if (prepared->body) require(prepared->body->size() <= gateway::kJsonBodyLimit, "a body is within its limit");
  return 0;
}
