/*
 * Tests the pure functions that turn a gateway reply into what the caller receives. The head check
 * picks a size cap and an encoding before any body is read. The error-body mapper keeps only a
 * well-formed error code. The Retry-After reader accepts only small decimal seconds, and the media
 * type chooser narrows a Content-Type header to a known type or octet-stream. Each test walks a
 * table of cases under SCOPED_TRACE so a failing row names itself.
 */
#include "gateway/reply_mapping.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/json_write.h"

namespace kivra::gateway {
namespace {

// ---- the reply head ---------------------------------------------------------------------------------

TEST(ReplyMapping, JudgesTheHeadBeforeAnyBodyIsRead) {
  // The two caps as byte counts: 64 MiB for JSON replies and 25 MiB for successful binary ones.
  constexpr std::uint64_t k64MiB = 67108864;
  constexpr std::uint64_t k25MiB = 26214400;
  struct Case {
    std::string_view name;
    ResponseKind kind;
    ReplyHead head;
    std::optional<Code> error;
    // cap and binary are only compared for rows that expect no error; the defaults fill those
    // fields in the error rows.
    std::size_t cap = 0;
    bool binary = false;
  };
  using R = ResponseKind;
  // Heads are written as status, then optionally a declared length. Rows 100 and 302/399 are
  // refused before length matters. Binary gets the 25 MiB cap and binary encoding only on 200/206,
  // while its 404 falls back to the 64 MiB JSON cap. Health has a 4096-byte cap for any status. A
  // head with no length is accepted and still gets the cap.
  const Case cases[] = {
      {"interim status", R::json, {100}, Code::gateway_unavailable},
      {"redirect", R::json, {302, 10}, Code::gateway_redirect_denied},
      {"399 is a redirect", R::binary, {399}, Code::gateway_redirect_denied},
      {"json at the cap", R::json, {200, k64MiB}, std::nullopt, k64MiB},
      {"json one over", R::json, {200, k64MiB + 1}, Code::response_too_large},
      {"binary success cap", R::binary, {200, k25MiB}, std::nullopt, k25MiB, true},
      {"binary success one over", R::binary, {206, k25MiB + 1}, Code::response_too_large},
      {"binary error reply has the json cap", R::binary, {404, k25MiB + 1}, std::nullopt, k64MiB},
      {"health cap whatever the status", R::health, {503, 4097}, Code::response_too_large},
      {"no declared length", R::health, {200}, std::nullopt, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = check_reply_head(c.kind, c.head);
    if (c.error) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), *c.error);
      // An error row checks nothing else, because a refused plan carries no cap or encoding.
      continue;
    }
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->cap, c.cap);
    EXPECT_EQ(plan->encode_as_binary, c.binary);
  }
}

// ---- bodies and header values -------------------------------------------------------------------------

TEST(ReplyMapping, ErrorBodyKeepsOnlyAUsableCode) {
  // 80 bytes is the longest code kept; the 81-byte row is one past the limit.
  const std::string eighty(80, 'a');
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view code;
  };
  // Only a string under a top-level "error" key survives, from 1 to 80 bytes, with no capitals or
  // hyphens. Anything else, including a nested key, an array, non-JSON or an empty body, becomes
  // gateway_request_failed. With a repeated key the last value wins.
  const Case cases[] = {
      {"usable code", R"({"error":"chat_not_found"})", "chat_not_found"},
      {"80 permitted bytes", R"({"error":")" + eighty + R"("})", eighty},
      {"81 bytes", R"({"error":")" + eighty + R"(b"})", "gateway_request_failed"},
      {"one byte", R"({"error":"x"})", "x"},
      {"empty", R"({"error":""})", "gateway_request_failed"},
      {"capitals", R"({"error":"Chat_Not_Found"})", "gateway_request_failed"},
      {"hyphen", R"({"error":"not-found"})", "gateway_request_failed"},
      {"not a string", R"({"error":404})", "gateway_request_failed"},
      {"nested", R"({"detail":{"error":"x"}})", "gateway_request_failed"},
      {"array", R"(["error","x"])", "gateway_request_failed"},
      {"repeated key: the last counts", R"({"error":"first","error":"second"})", "second"},
      {"not JSON", "error=x", "gateway_request_failed"},
      {"empty body", "", "gateway_request_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no retry hint the output is exactly one "error" member.
    EXPECT_EQ(serialize_compact(map_gateway_error_body(c.bytes, std::nullopt)),
              R"({"error":")" + std::string(c.code) + R"("})");
  }
  // A retry hint, even zero, is written as retry_after beside the fallback code.
  EXPECT_EQ(serialize_compact(map_gateway_error_body("{}", 0)), R"({"error":"gateway_request_failed","retry_after":0})");
}

TEST(ReplyMapping, RetryAfterIsUsedOnlyAsSmallDecimalSeconds) {
  struct Case {
    std::string_view value;
    std::optional<std::uint32_t> seconds;
  };
  // Accepted values are decimal digits, optionally after one plus sign, with leading zeros allowed
  // and a value of at most 3600. Values above 3600 are refused, including ones too large for 32 or
  // 64 bits. Also refused: a minus sign, a doubled or lone plus, empty text, spaces or tabs
  // anywhere, a fraction, an HTTP date, and non-digit bytes.
  const Case cases[] = {
      {"30", 30},
      {"3600", 3600},
      {"0", 0},
      {"+30", 30},
      {"0030", 30},
      {"3601", std::nullopt},
      {"4294967295", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-30", std::nullopt},
      {"++30", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" 30", std::nullopt},
      {"30 ", std::nullopt},
      {"3\t0", std::nullopt},
      {"30.0", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"\xD9\xA3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(usable_retry_after(c.value), c.seconds);
  }
}

TEST(ReplyMapping, MediaTypeIsJsonACanonicalTypeOrOctetStream) {
  struct Case {
    std::optional<std::string_view> header;
    std::string_view media_type;
  };
  // application/json, image/png and text/plain survive, lowercased, with parameters and
  // surrounding spaces and tabs dropped. Near-misses such as json-seq or problem+json fall back to
  // application/octet-stream, as do types outside the list, an empty or absent header, and a
  // trailing control byte.
  const Case cases[] = {
      {std::nullopt, "application/octet-stream"},
      {"application/json", "application/json"},
      {"APPLICATION/JSON; charset=utf-8", "application/json"},
      {" \tapplication/json \t", "application/json"},
      {"application/json-seq", "application/octet-stream"},
      {"application/problem+json", "application/octet-stream"},
      {"Image/PNG;x=1", "image/png"},
      {"text/plain", "text/plain"},
      {"text/html", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"image/png\x7F", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // An absent header is traced as "(none)" so its row can be told apart from the empty one.
    SCOPED_TRACE(c.header.value_or("(none)"));
    EXPECT_EQ(reply_media_type(c.header), c.media_type);
  }
}

}  // namespace
}  // namespace kivra::gateway
