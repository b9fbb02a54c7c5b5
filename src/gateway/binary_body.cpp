/*
 * Turns JSON upload bodies into the bytes and Content-Type header that are sent, and wraps binary
 * replies back into JSON. Both builders run `decode_upload_bytes` and then
 * `read_upload_content_type`. The avatar builder then checks the image's signature against the
 * declared kind and wraps it in a one-part multipart form whose boundary comes from the image's
 * SHA-256 digest.
 */
#include "gateway/binary_body.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/ascii.h"
#include "base/sha256.h"

namespace kivra::gateway {
namespace json = boost::json;

namespace {

std::string_view view_of(const json::string& text) noexcept { return {text.data(), text.size()}; }

// The UTF-8 encodings of the Unicode White_Space characters.
constexpr std::string_view kWhiteSpace[] = {
    "\x09", "\x0A", "\x0B", "\x0C", "\x0D", "\x20",
    "\xC2\x85", "\xC2\xA0",                                           // U+0085, U+00A0
    "\xE1\x9A\x80",                                                   // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",  // U+2000..U+200A
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",                   // U+2028, U+2029, U+202F
    "\xE2\x81\x9F",                                                   // U+205F
    "\xE3\x80\x80",                                                   // U+3000
};

// Removes White_Space characters from both ends. In UTF-8 a character's encoding can only match at a
// text's start or end where a whole character starts or ends, so comparing bytes is exact.
std::string_view trim_white_space(std::string_view text) {
  // Each pass strips one matching character from the front and rescans the table, stopping when
  // none matches or the text is empty; " \timage/png" loses the space, then the tab.
  bool trimmed = true;
  while (trimmed && !text.empty()) {
    trimmed = false;
    for (const std::string_view space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
        break;
      }
    }
  }
  // Same loop for the end; if the first loop emptied the text, this one does not run.
  trimmed = true;
  while (trimmed && !text.empty()) {
    trimmed = false;
    for (const std::string_view space : kWhiteSpace) {
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

// ---- avatar images ---------------------------------------------------------------------------------

struct AvatarKind {
  std::string_view content_type;
  std::string_view extension;
  // Shortest image accepted for this kind, checked before either signature piece.
  std::size_t min_length;
  // Signature pieces: bytes that must stand at the given offsets.
  std::string_view first;
  // Offset of the optional second piece; an empty `second` matches any image.
  std::size_t second_offset;
  std::string_view second;
};

// Looked up by exact content type, so the declared type must already be in its canonical spelling.
constexpr AvatarKind kAvatarKinds[] = {
    {"image/jpeg", "jpg", 3, "\xFF\xD8\xFF", 0, {}},
    {"image/webp", "webp", 12, "RIFF", 8, "WEBP"},
    {"image/png", "png", 8, "\x89PNG\x0D\x0A\x1A\x0A", 0, {}},
};

bool has_bytes_at(std::span<const std::byte> image, std::size_t offset, std::string_view expected) {
  if (expected.empty()) return true;
  // The length check keeps memcmp inside the image; a 10-byte image fails for the piece "WEBP" at
  // offset 8.
  if (image.size() < offset + expected.size()) return false;
  return std::memcmp(image.data() + offset, expected.data(), expected.size()) == 0;
}

bool matches_kind(const AvatarKind& kind, std::span<const std::byte> image) {
  return image.size() >= kind.min_length && has_bytes_at(image, 0, kind.first) &&
         has_bytes_at(image, kind.second_offset, kind.second);
}

void append(std::vector<std::byte>& out, std::string_view text) {
  const auto bytes = byte_view(text);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

// Returns the table's own view, so the result does not depend on `text` staying alive.
std::optional<std::string_view> canonical_content_type(std::string_view text) noexcept {
  for (const std::string_view type : kCanonicalMediaTypes) {
    if (equals_ignoring_ascii_case(type, text)) return type;
  }
  return std::nullopt;
}

Result<std::vector<std::byte>> decode_upload_bytes(const json::object& body, std::size_t limit) {
  const json::value* value = body.if_contains("bytes_base64");
  if (value == nullptr || !value->is_string()) return fail(Code::invalid_request);
  const std::string_view text = view_of(value->get_string());
  // The text is measured before decoding; for the avatar limit 5242880 the bound is 4 * 1747627 =
  // 6990508 characters.
  if (text.size() > max_upload_text_length(limit)) return fail(Code::request_too_large);
  auto bytes = decode_base64_standard(text);
  // That text bound still admits one byte over the limit (6990508 characters decode to up to
  // 5242881 bytes), so the decoded size is checked again.
  if (!bytes || bytes->empty() || bytes->size() > limit) return fail(Code::invalid_request);
  return std::move(*bytes);
}

Result<std::string_view> read_upload_content_type(const json::object& body) {
  // This default goes through the same cut and trim as a declared type.
  std::string_view declared = kOctetStream;
  if (const json::value* value = body.if_contains("content_type"); value != nullptr && value->is_string()) {
    declared = view_of(value->get_string());
  }
  // "image/png ; charset=x" becomes "image/png"; without a ';', find returns npos and substr keeps
  // the whole text.
  declared = trim_white_space(declared.substr(0, declared.find(';')));
  const auto canonical = canonical_content_type(declared);
  if (!canonical) return fail(Code::invalid_request);
  return *canonical;
}

Result<EncodedBody> build_media_upload(const json::object& body) {
  auto bytes = decode_upload_bytes(body, kMediaUploadLimit);
  if (!bytes) return fail(bytes.error());
  const auto type = read_upload_content_type(body);
  if (!type) return fail(type.error());
  return EncodedBody{std::move(*bytes), std::string(*type)};
}

std::string avatar_boundary(std::span<const std::byte> image) {
  const Sha256Digest digest = sha256(image);
  std::string boundary(kAvatarBoundaryPrefix);
  boundary += encode_base64url(digest);
  return boundary;
}

Result<EncodedBody> build_avatar_multipart(const json::object& body) {
  auto decoded = decode_upload_bytes(body, kAvatarUploadLimit);
  if (!decoded) return fail(decoded.error());
  const auto type = read_upload_content_type(body);
  if (!type) return fail(type.error());
  const std::span<const std::byte> image = *decoded;

  // A canonical type outside the three image kinds, such as application/pdf, finds no entry and is
  // refused.
  const auto kind = std::find_if(std::begin(kAvatarKinds), std::end(kAvatarKinds),
                                 [&](const AvatarKind& k) { return k.content_type == *type; });
  if (kind == std::end(kAvatarKinds) || !matches_kind(*kind, image)) return fail(Code::invalid_avatar);

  const std::string boundary = avatar_boundary(image);
  const auto pattern = byte_view(boundary);
  const std::boyer_moore_horspool_searcher searcher(pattern.begin(), pattern.end());
  // A boundary occurring inside the image would end the part early, so such an image is refused.
  if (std::search(image.begin(), image.end(), searcher) != image.end()) return fail(Code::invalid_avatar);

  std::string head = "--" + boundary + "\r\n";
  head += "Content-Disposition: form-data; name=\"avatar\"; filename=\"avatar.";
  head += kind->extension;
  head += "\"\r\n";
  head += "Content-Type: ";
  head += kind->content_type;
  head += "\r\n\r\n";
  // The CRLF before the closing delimiter belongs to the delimiter, so the part's content is
  // exactly the image bytes.
  const std::string tail = "\r\n--" + boundary + "--\r\n";

  EncodedBody encoded;
  encoded.bytes.reserve(head.size() + image.size() + tail.size());
  append(encoded.bytes, head);
  encoded.bytes.insert(encoded.bytes.end(), image.begin(), image.end());
  append(encoded.bytes, tail);
  encoded.content_type = "multipart/form-data; boundary=" + boundary;
  return encoded;
}

json::object binary_payload(std::span<const std::byte> bytes, std::string_view content_type) {
  json::object payload;
  // Keys are inserted in this order so the object lists bytes_base64 before content_type.
  payload.reserve(2);
  const std::string text = encode_base64_standard(bytes);
  payload.emplace("bytes_base64", json::string_view(text.data(), text.size()));
  payload.emplace("content_type", json::string_view(content_type.data(), content_type.size()));
  return payload;
}

}  // namespace kivra::gateway
