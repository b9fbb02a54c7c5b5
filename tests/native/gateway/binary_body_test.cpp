/*
 * Checks the gateway helpers that turn a JSON body holding `bytes_base64` and an optional
 * `content_type` into bytes to upload. The declared type is cut at the first semicolon, trimmed
 * and matched against a fixed table of canonical lowercase names. The base64 text is
 * length-checked against a bound derived from the byte limit, and only then decoded as strict
 * standard base64. build_media_upload and build_avatar_multipart combine the two, reading the
 * bytes before the type; the avatar path also checks the image's leading bytes against its
 * declared kind and wraps it in a multipart form whose boundary comes from the image's SHA-256.
 * binary_payload goes the other way, encoding bytes back into such an object.
 */
#include "gateway/binary_body.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"
#include "base/json_write.h"

namespace kivra::gateway {
namespace {

namespace json = boost::json;

// Builds the body a client sends; the second overload takes any JSON value as the type, so numbers
// and null can be tried.
json::object upload(std::string_view base64) { return {{"bytes_base64", base64}}; }

json::object upload(std::string_view base64, json::value type) {
  return {{"bytes_base64", base64}, {"content_type", std::move(type)}};
}

// Reduces a Result to one comparable string, "accepted" or the error's code text, so each case
// table keeps a single expected column.
template <typename T>
std::string outcome(const Result<T>& result) {
  return result ? std::string("accepted") : std::string(code_text(result.error()));
}

// Reads decoded bytes as text so they can be compared with expected strings.
std::string as_text(std::span<const std::byte> bytes) { return std::string(text_view(bytes)); }

// canonical_content_type matches only a whole name and folds A to Z alone: a trailing space, a
// missing letter, a type outside the table or the empty string each give nullopt.
TEST(BinaryBodyTypes, CanonicalTypesMatchWholeNamesIgnoringAsciiCase) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> canonical;
  };
  const Case cases[] = {
      {"image/png", "image/png"},
      {"IMAGE/PNG", "image/png"},
      {"Application/Octet-Stream", "application/octet-stream"},
      {"video/MP4", "video/mp4"},
      {"audio/wav", "audio/wav"},
      {"image/png ", std::nullopt},      // no trimming here
      {"image/pn", std::nullopt},
      {"image/svg+xml", std::nullopt},
      {"application/json", std::nullopt},
      {"image/\xE2\x84\xAApng", std::nullopt},  // no folding beyond A-Z
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(canonical_content_type(c.input), c.canonical);
  }
  // Every table entry is already in canonical form, so each maps to itself.
  for (const std::string_view type : kCanonicalMediaTypes) EXPECT_EQ(canonical_content_type(type), type);
}

TEST(BinaryBodyTypes, DeclaredTypeIsCutTrimmedAndCanonicalised) {
  struct Case {
    std::string name;
    json::object body;
    std::string_view expected;  // canonical type or the refusal code
  };
  // Everything from the first semicolon is dropped, and spaces, tabs and the Unicode white space
  // shown are trimmed before the table lookup. A type that is absent, a number or null counts as
  // application/octet-stream, while an empty or unknown name is invalid_request.
  const Case cases[] = {
      {"capitals and charset", upload("", "IMAGE/PNG; charset=utf-8"), "image/png"},
      {"absent", upload(""), "application/octet-stream"},
      {"a number", upload("", 5), "application/octet-stream"},
      {"null", upload("", nullptr), "application/octet-stream"},
      {"spaces and tab", upload("", " \timage/jpeg \t; q=1"), "image/jpeg"},
      {"Unicode white space", upload("", "\xC2\xA0\xE3\x80\x80image/webp\xE2\x80\xA8\xC2\x85"), "image/webp"},
      {"parameters only", upload("", "; charset=utf-8"), "invalid_request"},
      {"zero-width space is not white space", upload("", "\xE2\x80\x8Bimage/png"), "invalid_request"},
      {"outside the table", upload("", "image/svg+xml"), "invalid_request"},
      {"empty", upload("", ""), "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto type = read_upload_content_type(c.body);
    // A present value is the canonical type; otherwise outcome() gives the refusal code, so one
    // column holds both.
    EXPECT_EQ(type ? std::string(*type) : outcome(type), c.expected);
  }
}

TEST(BinaryBodyDecode, AcceptsOnlyStrictStandardBase64) {
  struct Case {
    std::string name;
    json::object body;
    std::string_view expected;  // the decoded text or the refusal code
  };
  // Only padded standard base64 with no white space is accepted: "QQ==" gives one byte, "QUI="
  // two, "QUJD" three. The URL alphabet, a line break, a missing or short pad, padding mid-text
  // and an empty or non-string value are all invalid_request.
  const Case cases[] = {
      {"one byte", upload("QQ=="), "A"},
      {"two bytes", upload("QUI="), "AB"},
      {"three bytes", upload("QUJD"), "ABC"},
      {"plus and slash", upload("+/+/"), "\xFB\xFF\xBF"},
      {"missing", json::object{{"content_type", "text/plain"}}, "invalid_request"},
      {"not a string", json::object{{"bytes_base64", 5}}, "invalid_request"},
      {"null", json::object{{"bytes_base64", nullptr}}, "invalid_request"},
      {"empty", upload(""), "invalid_request"},
      {"no padding", upload("QQ"), "invalid_request"},
      {"short padding", upload("QQ="), "invalid_request"},
      {"line break", upload("QUJD\nQUJD"), "invalid_request"},
      {"trailing line break", upload("QQ==\n"), "invalid_request"},
      {"space", upload("QU JD"), "invalid_request"},
      {"url alphabet minus", upload("-_-_"), "invalid_request"},
      {"url alphabet underscore", upload("QU_D"), "invalid_request"},
      {"stray low bits", upload("QR=="), "invalid_request"},
      {"padding inside", upload("QQ==QUJD"), "invalid_request"},
  };
  // In "QR==" the two characters carry 12 bits, of which one byte uses 8; the other 4 must be
  // zero, as in "QQ==", so this case is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = decode_upload_bytes(c.body, kMediaUploadLimit);
    EXPECT_EQ(bytes ? as_text(*bytes) : outcome(bytes), c.expected);
  }
}

TEST(BinaryBodyDecode, LengthBoundIsCheckedBeforeDecoding) {
  // With a limit of 4 bytes the longest text is 8 characters.
  ASSERT_EQ(max_upload_text_length(4), 8u);
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // "AAAAAAA=" is 8 characters, inside the bound, yet decodes to 5 bytes, so it is
  // invalid_request. 12 characters exceed the bound and are request_too_large without any
  // decoding, which is why nine '!' count as too large rather than malformed.
  const Case cases[] = {
      {"AAAAAA==", "accepted"},            // 4 bytes
      {"AAAAAAA=", "invalid_request"},     // 5 bytes: within the text bound, above the limit
      {"AAAAAAAA", "invalid_request"},     // 6 bytes
      {"AAAAAAAAAAAA", "request_too_large"},
      {"!!!!!!!!!", "request_too_large"},  // too long wins over malformed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(decode_upload_bytes(upload(c.text), 4)), c.expected);
  }
}

TEST(BinaryBodyDecode, MediaUploadLimitAtItsExactBoundary) {
  // 26214400 bytes fill 8738133 groups of three with one byte left, so 8738134 groups of four
  // characters give 34952536; 5242880 bytes likewise need 1747627 groups, which is 6990508
  // characters.
  ASSERT_EQ(max_upload_text_length(kMediaUploadLimit), 34952536u);
  ASSERT_EQ(max_upload_text_length(kAvatarUploadLimit), 6990508u);

  // 26214400 bytes take 34952534 characters with padding "=="; 34952536 characters of "A" decode to
  // 26214402 bytes, which is within the text bound but above the limit.
  const std::string at_limit = std::string(34952532, 'A') + "AA==";
  // 8738133 full groups yield 26214399 bytes, and the closing "AA==" adds one more, exactly the
  // limit.
  const auto decoded = decode_upload_bytes(upload(at_limit), kMediaUploadLimit);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), kMediaUploadLimit);

  EXPECT_EQ(outcome(decode_upload_bytes(upload(std::string(34952536, 'A')), kMediaUploadLimit)), "invalid_request");
  // A closing "AAA=" carries two bytes, making 26214401, one over the limit.
  EXPECT_EQ(outcome(decode_upload_bytes(upload(std::string(34952532, 'A') + "AAA="), kMediaUploadLimit)),
            "invalid_request");
  // One character over the bound is refused before decoding.
  EXPECT_EQ(outcome(decode_upload_bytes(upload(std::string(34952537, 'A')), kMediaUploadLimit)),
            "request_too_large");
}

TEST(BinaryBodyUpload, SendsDecodedBytesWithTheCanonicalType) {
  // The parameter is dropped and the case folded, giving text/plain next to the decoded "hello".
  const auto encoded = build_media_upload(upload("aGVsbG8=", "Text/Plain;charset=utf-8"));
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(as_text(encoded->bytes), "hello");
  EXPECT_EQ(encoded->content_type, "text/plain");
  // The bytes are read first, so bad base64 wins over a bad type.
  EXPECT_EQ(outcome(build_media_upload(upload("aGVsbG8", "image/x-icon"))), "invalid_request");
  // With valid bytes, image/x-icon still fails because it is outside the canonical table.
  EXPECT_EQ(outcome(build_media_upload(upload("aGVsbG8=", "image/x-icon"))), "invalid_request");
}

// An 8-byte PNG signature followed by the start of a header chunk.
constexpr std::string_view kPngBase64 = "iVBORw0KGgoAAAANSUhEUg==";

// The form holds one part: the boundary line, a Content-Disposition naming field avatar and file
// avatar.png, the canonical type, a blank line, the raw image, then the closing boundary.
TEST(AvatarMultipart, BuildsTheExactForm) {
  const auto form = build_avatar_multipart(upload(kPngBase64, "image/png"));
  ASSERT_TRUE(form.has_value()) << outcome(form);
  // The boundary is "TovinAvatar-" and base64url(SHA-256(image)) without padding.
  constexpr std::string_view boundary = "TovinAvatar-AqPimPFTP2JVjFjkxw7cq5r1pQ1i2SX9U5CUICD7D7g";
  // The length 16 keeps the embedded zero bytes, where the const char* constructor would stop.
  const std::string image("\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR", 16);
  const std::string expected = std::string("--") + std::string(boundary) + "\r\n" +
                               "Content-Disposition: form-data; name=\"avatar\"; filename=\"avatar.png\"\r\n" +
                               "Content-Type: image/png\r\n\r\n" + image + "\r\n--" + std::string(boundary) +
                               "--\r\n";
  EXPECT_EQ(as_text(form->bytes), expected);
  EXPECT_EQ(form->bytes.size(), 235u);
  EXPECT_EQ(form->content_type, "multipart/form-data; boundary=" + std::string(boundary));
  // 55 characters: the 12-character prefix plus 43 base64url characters for the 32-byte digest
  // without padding.
  EXPECT_EQ(boundary.size(), kAvatarBoundaryLength);

  // The boundary depends only on the image and the type is canonicalised first, so an uppercase
  // type yields identical bytes.
  const auto again = build_avatar_multipart(upload(kPngBase64, "IMAGE/PNG"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes, form->bytes);
}

TEST(AvatarMultipart, ChecksTheImageAgainstItsDeclaredKind) {
  const auto b64 = [](std::string_view bytes) { return encode_base64_standard(bytes); };
  const std::string jpeg("\xFF\xD8\xFF", 3);
  const std::string webp12 = "RIFF\x01\x02\x03\x04WEBP";
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8);
  struct Case {
    std::string name;
    json::object body;
    std::string_view expected;
    // Empty for refused cases, which never reach the search below.
    std::string_view extension = {};
  };
  // Each declared kind needs its leading bytes: at least 3 for JPEG, the full 8-byte signature for
  // PNG, and 12 bytes with WEBP at offset 8 for WebP. A mismatch, or a canonical type that is no
  // avatar kind (gif, pdf, the octet-stream default), is invalid_avatar, while failures of the
  // base64 or of the type table stay invalid_request.
  const Case cases[] = {
      {"jpeg of 3 bytes", upload(b64(jpeg), "image/jpeg"), "accepted", "avatar.jpg"},
      {"jpeg of 2 bytes", upload(b64(jpeg.substr(0, 2)), "image/jpeg"), "invalid_avatar"},
      {"webp of 12 bytes", upload(b64(webp12), "image/webp"), "accepted", "avatar.webp"},
      {"webp of 11 bytes", upload(b64(webp12.substr(0, 11)), "image/webp"), "invalid_avatar"},
      {"webp without WEBP", upload(b64("RIFF\x01\x02\x03\x04WEBQ"), "image/webp"), "invalid_avatar"},
      {"png signature only", upload(b64(png), "image/png; x=y"), "accepted", "avatar.png"},
      {"png of 7 bytes", upload(b64(png.substr(0, 7)), "image/png"), "invalid_avatar"},
      {"png declared, jpeg bytes", upload(b64(jpeg + "rest"), "image/png"), "invalid_avatar"},
      {"jpeg declared, png bytes", upload(b64(png), "image/jpeg"), "invalid_avatar"},
      {"gif", upload(b64("GIF89a"), "image/gif"), "invalid_avatar"},
      {"pdf", upload(b64("%PDF-1.7"), "application/pdf"), "invalid_avatar"},
      {"no type", upload(b64(png)), "invalid_avatar"},
      {"type outside the table", upload(b64(png), "image/x-icon"), "invalid_request"},
      {"bad base64", upload("iVBORw0KGgo", "image/png"), "invalid_request"},
      {"empty image", upload("", "image/png"), "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto form = build_avatar_multipart(c.body);
    EXPECT_EQ(outcome(form), c.expected);
    if (form) {
      // The file name's extension follows the declared kind.
      EXPECT_NE(as_text(form->bytes).find(c.extension), std::string::npos);
    }
  }
}

TEST(AvatarMultipart, AvatarLimitAtItsExactBoundary) {
  // A PNG of exactly 5242880 bytes is accepted; texts that decode above it, or are longer than
  // 6990508 characters, are refused. The sizes are figures of their own, not the library's constant,
  // so that a changed limit fails here.
  const auto png_of = [](std::size_t size) {
    // A size-byte image whose first 8 bytes are the PNG signature, so only its length varies.
    std::string image(size, 'x');
    image.replace(0, 8, "\x89PNG\r\n\x1A\n", 8);
    return encode_base64_standard(image);
  };
  struct Case {
    const char* name;
    std::string text;
    std::string_view expected;
  };
  // 5242881 bytes need 1747627 groups, 6990508 characters, exactly the text bound, so that text
  // passes the length check and is refused after decoding as invalid_request; 6990509 characters
  // is refused first.
  const Case cases[] = {
      {"a PNG of 5242880 bytes", png_of(5242880), "accepted"},
      {"a PNG of 5242881 bytes", png_of(5242881), "invalid_request"},
      {"a text of 6990509 characters", std::string(6990509, 'A'), "request_too_large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(build_avatar_multipart(upload(c.text, "image/png"))), c.expected);
  }
}

// Calling avatar_boundary on no bytes checks the prefix and digest directly, without building a
// form.
TEST(AvatarMultipart, BoundaryIsTheImageDigestInBase64Url) {
  // SHA-256 of the empty string, in base64url without padding.
  EXPECT_EQ(avatar_boundary({}), "TovinAvatar-47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

// binary_payload writes bytes_base64 before content_type; no bytes give an empty string, and the
// two bytes shown encode to "+/8=" with one pad.
TEST(BinaryBodyPayload, HoldsBase64ThenType) {
  const auto empty = binary_payload({}, "application/octet-stream");
  EXPECT_EQ(serialize_compact(json::value(empty)), R"({"bytes_base64":"","content_type":"application/octet-stream"})");
  const auto some = binary_payload(byte_view("\xFB\xFF"), "image/png");
  EXPECT_EQ(serialize_compact(json::value(some)), R"({"bytes_base64":"+/8=","content_type":"image/png"})");
}

}  // namespace
}  // namespace kivra::gateway
