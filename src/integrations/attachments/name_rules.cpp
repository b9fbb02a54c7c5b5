#include "integrations/attachments/name_rules.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/ascii.h"
#include "base/utf8.h"

namespace kivra::integrations {
namespace {

constexpr std::array<std::string_view, 20> kAllowedExtensions = {
    "pdf", "txt", "csv", "odt", "ods", "odp", "zip", "docx", "xlsx", "pptx",
    "png", "jpg", "jpeg", "gif", "webp", "mp4", "mp3", "ogg", "wav", "webm"};

// Unicode's White_Space property.
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

constexpr bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Whether `name` is valid UTF-8 without control characters, ":", "\" or "/", and neither begins nor ends
// with white space.
bool characters_allowed(std::string_view name) noexcept {
  std::size_t offset = 0;
  bool first = true;
  char32_t last = 0;
  while (offset < name.size()) {
    const auto c = next_code_point(name, offset);
    if (!c) return false;
    if (first && is_white_space(*c)) return false;
    if (is_control(*c) || *c == U':' || *c == U'\\' || *c == U'/') return false;
    first = false;
    last = *c;
  }
  return !is_white_space(last);
}

bool is_reserved_stem(std::string_view stem) noexcept {
  std::string upper(stem);
  std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
  for (std::string_view reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == reserved) return true;
  }
  const std::string_view text = upper;
  if (!text.starts_with("COM") && !text.starts_with("LPT")) return false;
  const std::string_view rest = text.substr(3);
  if (rest.size() == 1) return rest[0] >= '1' && rest[0] <= '9';
  // Superscript one, two and three (U+00B9, U+00B2, U+00B3) in UTF-8.
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

}  // namespace

bool extension_equals(std::string_view extension, std::string_view lower) noexcept {
  return equals_ignoring_ascii_case(extension, lower);
}

bool is_allowed_attachment_extension(std::string_view extension) noexcept {
  return std::any_of(kAllowedExtensions.begin(), kAllowedExtensions.end(),
                     [extension](std::string_view allowed) { return extension_equals(extension, allowed); });
}

bool is_reserved_device_stem(std::string_view name) noexcept {
  if (name.find_first_of("<>\"*?|") != std::string_view::npos) return true;
  return is_reserved_stem(name.substr(0, name.find('.')));
}

std::string_view attachment_extension(std::string_view name) noexcept {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

bool is_safe_attachment_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > kAttachmentNameMaxBytes || name.front() == '.') return false;
  // Invalid UTF-8, white space at either end, control characters and the separators ":", "\" and "/"
  // (so the name is one component: with no separator and no leading "." it is neither "." nor "..").
  if (!characters_allowed(name)) return false;
  if (is_reserved_device_stem(name)) return false;
  if (name.find('.') == std::string_view::npos) return false;
  return is_allowed_attachment_extension(attachment_extension(name));
}

}  // namespace kivra::integrations
