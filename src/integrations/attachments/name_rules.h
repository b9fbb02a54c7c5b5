// The rules a file name from the page must meet before an attachment is saved under it. A safe name is
// one plain file name (no folder part, no "." or ".."), at most 160 bytes of valid UTF-8, without
// leading or trailing white space, control characters, ":" or "\", without the characters < > " * ? |,
// whose stem is no reserved device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9 and COM or
// LPT followed by a superscript digit), and whose extension is one of the 20 allowed ones. These are
// the names that are harmless on every desktop the file may travel to, not only on this one.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivra::integrations {

inline constexpr std::size_t kAttachmentNameMaxBytes = 160;

// pdf, txt, csv, odt, ods, odp, zip, docx, xlsx, pptx, png, jpg, jpeg, gif, webp, mp4, mp3, ogg, wav,
// webm, compared after ASCII lower-casing.
[[nodiscard]] bool is_allowed_attachment_extension(std::string_view extension) noexcept;

// True when `name` holds one of < > " * ? | anywhere, or its stem (the text before the first ".", the
// whole name without one), upper-cased in ASCII, is a reserved device name.
[[nodiscard]] bool is_reserved_device_stem(std::string_view name) noexcept;

[[nodiscard]] bool is_safe_attachment_name(std::string_view name) noexcept;

// Whether `extension` equals the lower-case `lower` when ASCII letters are compared without case.
[[nodiscard]] bool extension_equals(std::string_view extension, std::string_view lower) noexcept;

// The text after the last "." of `name` (empty when there is none).
[[nodiscard]] std::string_view attachment_extension(std::string_view name) noexcept;

}  // namespace kivra::integrations
