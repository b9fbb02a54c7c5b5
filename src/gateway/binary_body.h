// Binary content carried inside JSON, and the two request bodies that are not JSON on the wire.
//
// Uploads arrive as {bytes_base64, content_type}: strict standard base64 (padding exactly as the length
// demands, no whitespace, zero leftover bits) and an optional media type that must name one of the 16
// canonical types (absent, or not a string, means "application/octet-stream"). media_upload sends the
// decoded bytes with the canonical type; profile_avatar_update checks that the bytes are a JPEG, WEBP or
// PNG image of the declared kind and sends them as a one-part multipart form whose boundary is derived
// from the image's SHA-256 digest, so the same image always gives the same body. Binary replies go back
// to the caller as a `BinaryPayload` {bytes_base64, content_type}.
//
// The length bound is checked on the base64 text before decoding; the text is decoded once into one
// buffer. Refusals: "invalid_request" (missing or malformed text, empty or oversized result, unknown
// type), "request_too_large" (text longer than the limit allows), "invalid_avatar" (not an image of the
// declared kind, or its boundary occurs in the image). Nothing here does I/O.
#pragma once

#include <boost/json/object.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/result.h"

namespace kivra::gateway {

// Decoded byte limits of the two uploads.
inline constexpr std::size_t kMediaUploadLimit = 26214400;
inline constexpr std::size_t kAvatarUploadLimit = 5242880;

// The 16 canonical media types, in table order; every type the program sends or reports is one of them.
inline constexpr std::array<std::string_view, 16> kCanonicalMediaTypes = {
    "application/octet-stream", "application/pdf", "application/zip", "text/plain",
    "image/png",                "image/jpeg",      "image/webp",      "image/gif",
    "image/avif",               "audio/webm",      "audio/ogg",       "audio/mpeg",
    "audio/mp4",                "audio/wav",       "video/webm",      "video/mp4",
};

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The avatar boundary: this prefix and the unpadded base64url SHA-256 digest of the image (43 characters).
inline constexpr std::string_view kAvatarBoundaryPrefix = "TovinAvatar-";
inline constexpr std::size_t kAvatarBoundaryLength = 55;

// The longest base64 text accepted for `limit` decoded bytes: 4 * floor((limit + 2) / 3).
[[nodiscard]] constexpr std::size_t max_upload_text_length(std::size_t limit) noexcept {
  return base64_standard_length(limit);
}

// The table entry that equals `text` when ASCII letters A-Z are compared as lower case (no other
// folding, no trimming), in the table's spelling; nothing when no entry matches.
[[nodiscard]] std::optional<std::string_view> canonical_content_type(std::string_view text) noexcept;

// The bytes of the body's `bytes_base64`, 1 to `limit` of them. "invalid_request" when the key is missing,
// not a string, malformed base64, or decodes to 0 or more than `limit` bytes; "request_too_large" when
// the text is longer than `max_upload_text_length(limit)` (checked before decoding).
[[nodiscard]] Result<std::vector<std::byte>> decode_upload_bytes(const boost::json::object& body, std::size_t limit);

// The canonical form of the body's `content_type`: a string value is cut at its first ";" and trimmed of
// Unicode White_Space at both ends; absent or not a string means "application/octet-stream". A type
// outside the table gives "invalid_request".
[[nodiscard]] Result<std::string_view> read_upload_content_type(const boost::json::object& body);

// A request body ready to send: the exact bytes and the Content-Type header value.
struct EncodedBody {
  std::vector<std::byte> bytes;
  std::string content_type;
};

// media_upload: `decode_upload_bytes` with `kMediaUploadLimit`, then `read_upload_content_type` (so a bad
// text is reported before a bad type). The body is the decoded bytes, the type the canonical one.
[[nodiscard]] Result<EncodedBody> build_media_upload(const boost::json::object& body);

// The boundary of `image`: "TovinAvatar-" and base64url(SHA-256(image)) without padding.
[[nodiscard]] std::string avatar_boundary(std::span<const std::byte> image);

// profile_avatar_update: decodes with `kAvatarUploadLimit`, reads the type, requires a JPEG
// (FF D8 FF, at least 3 bytes), WEBP ("RIFF" at 0 and "WEBP" at 8, at least 12 bytes) or PNG (its
// 8-byte signature) image of the declared kind, refuses an image that contains its own boundary, and
// builds the one-part form named "avatar" with the file name "avatar.<jpg|webp|png>". The content type is
// "multipart/form-data; boundary=" and the boundary, unquoted.
[[nodiscard]] Result<EncodedBody> build_avatar_multipart(const boost::json::object& body);

// A `BinaryPayload` {bytes_base64, content_type}, keys in that order. `content_type` must already be
// one of the canonical types.
[[nodiscard]] boost::json::object binary_payload(std::span<const std::byte> bytes, std::string_view content_type);

}  // namespace kivra::gateway
