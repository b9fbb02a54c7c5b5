// Whether the bytes of an attachment fit the name they are to be saved under. Two gates, both must pass:
// - no executable or launcher signature, whatever the extension: "#!", "MZ", ELF, "[Desktop Entry]",
//   and the Mach-O and universal-binary magic numbers in either byte order;
// - the extension's own rule: a PDF, ZIP-based document, PNG, JPEG, GIF or WebP must begin with its
//   format's magic bytes; text and CSV must be valid UTF-8 without a zero byte; audio and video
//   extensions are not examined, but the gateway must have labelled the content "audio/..." or
//   "video/...".
// These are quick first-bytes checks against disguised programs, not a validation of the formats.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kivra::integrations {

// True when `bytes` begin with a signature refused under every name.
[[nodiscard]] bool has_refused_signature(std::span<const std::byte> bytes) noexcept;

// No refused signature, and the rule of the extension after the last "." of `name` (compared after
// ASCII lower-casing) holds; false for a name without "." or with an extension outside the rules.
[[nodiscard]] bool attachment_content_matches(std::string_view name, std::string_view content_type,
                                              std::span<const std::byte> bytes) noexcept;

}  // namespace kivra::integrations
