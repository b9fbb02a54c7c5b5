/*
 * Checks the first bytes of an attachment against its name in two steps. has_refused_signature
 * rejects bytes that begin with any entry of the two signature tables. extension_rule_holds then
 * picks one rule by the extension and tests magic bytes, text validity or the gateway's content
 * type. attachment_content_matches runs both steps in that order and refuses a name without a dot
 * before reading its extension. An extension outside the rules always fails.
 */
#include "integrations/attachments/content_rules.h"

#include <algorithm>
#include <initializer_list>

#include "base/utf8.h"
#include "integrations/attachments/name_rules.h"

namespace kivra::integrations {
namespace {

// Reinterprets the bytes as chars without copying; the view is valid only while the span's storage
// lives.
std::string_view as_text(std::span<const std::byte> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool begins_with(std::span<const std::byte> bytes, std::string_view magic) noexcept {
  return as_text(bytes).starts_with(magic);
}


constexpr std::string_view kRefusedShortSignatures[] = {"#!", "MZ"};
// The escape and the letters are separate literals because E is a hex digit, so "\x7FE" would be
// read as a single escape.
constexpr std::string_view kRefusedSignatures[] = {
    std::string_view("\x7F" "ELF", 4),
    "[Desktop Entry]",
    // Mach-O, 32 and 64 bits, in both byte orders.
    "\xFE\xED\xFA\xCE", "\xFE\xED\xFA\xCF", "\xCE\xFA\xED\xFE", "\xCF\xFA\xED\xFE",
    // Universal (fat) binaries, in both byte orders and their 64-bit form.
    "\xCA\xFE\xBA\xBE", "\xCA\xFE\xBA\xBF", "\xBE\xBA\xFE\xCA", "\xBF\xBA\xFE\xCA",
};

bool is_text(std::span<const std::byte> bytes) noexcept {
  // Scans the whole span: there must be no zero byte anywhere, and all of it must be valid UTF-8.
  return std::find(bytes.begin(), bytes.end(), std::byte{0}) == bytes.end() && is_valid_utf8(bytes);
}

bool is_media_type(std::string_view content_type) noexcept {
  return content_type.starts_with("audio/") || content_type.starts_with("video/");
}

bool extension_rule_holds(std::string_view extension, std::string_view content_type,
                          std::span<const std::byte> bytes) noexcept {
  // Matching goes through extension_equals, so "PDF" and "Pdf" pick the same rule as "pdf".
  const auto ext_is_any = [extension](std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [extension](std::string_view n) { return extension_equals(extension, n); });
  };
  // The rules are tried in order and the first matching extension decides; no extension appears in
  // two rules.
  if (ext_is_any({"pdf"})) return begins_with(bytes, "%PDF-");
  if (ext_is_any({"txt", "csv"})) return is_text(bytes);
  if (ext_is_any({"odt", "ods", "odp", "zip", "docx", "xlsx", "pptx"})) return begins_with(bytes, "PK\x03\x04");
  if (ext_is_any({"png"})) return begins_with(bytes, "\x89PNG\r\n\x1A\n");
  if (ext_is_any({"jpg", "jpeg"})) return begins_with(bytes, "\xFF\xD8\xFF");
  if (ext_is_any({"gif"})) return begins_with(bytes, "GIF87a") || begins_with(bytes, "GIF89a");
  // The size check ensures substr(8, 4) gets all four characters. A shorter span would leave that
  // compare short, or make substr throw inside a noexcept function.
  if (ext_is_any({"webp"})) return bytes.size() >= 12 && begins_with(bytes, "RIFF") && as_text(bytes).substr(8, 4) == "WEBP";
  // Only the content type's prefix is checked here, so "video/mp4" also passes for a name ending
  // in ".mp3".
  if (ext_is_any({"mp4", "mp3", "ogg", "wav", "webm"})) return is_media_type(content_type);
  return false;
}

}  // namespace

bool has_refused_signature(std::span<const std::byte> bytes) noexcept {
  // Fewer than two bytes cannot begin with any signature in either table, so such a span passes
  // this gate.
  if (bytes.size() < 2) return false;
  const auto starts = [bytes](std::string_view magic) { return begins_with(bytes, magic); };
  return std::any_of(std::begin(kRefusedShortSignatures), std::end(kRefusedShortSignatures), starts) ||
         std::any_of(std::begin(kRefusedSignatures), std::end(kRefusedSignatures), starts);
}

bool attachment_content_matches(std::string_view name, std::string_view content_type,
                                std::span<const std::byte> bytes) noexcept {
  // The signature gate runs first. A ".txt" file that begins with "#!" is valid UTF-8, yet it is
  // still refused.
  if (has_refused_signature(bytes)) return false;
  // For "report.tar.pdf" the pdf rule applies, since the extension is taken from the last dot.
  if (name.find('.') == std::string_view::npos) return false;
  return extension_rule_holds(attachment_extension(name), content_type, bytes);
}

}  // namespace kivra::integrations
