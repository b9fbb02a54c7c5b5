/*
 * Converts error codes to and from their text. The array is built from the same code list as the
 * enum, so each enumerator's value is its index in the array.
 */
#include "base/error.h"

#include <array>
#include <cstring>

namespace kivra {
namespace {

constexpr std::array kCodeTexts = {
#define KIVRA_TEXT_ENTRY(name) std::string_view{#name},
    KIVRA_ERROR_CODES(KIVRA_TEXT_ENTRY)
#undef KIVRA_TEXT_ENTRY
};

}  // namespace

std::string_view code_text(Code code) noexcept {
  return kCodeTexts[static_cast<std::size_t>(code)];
}

std::optional<Code> code_from_text(std::string_view text) noexcept {
  // A linear search over every text; text that matches no code gives nothing.
  for (std::size_t i = 0; i < kCodeTexts.size(); ++i) {
    if (kCodeTexts[i] == text) return static_cast<Code>(i);
  }
  return std::nullopt;
}

IoError IoError::from_errno(int err, std::string_view what) {
  std::string text(what);
  // An empty `what` leaves only the system's message for `err`, with no separator.
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  return IoError{err, std::move(text)};
}

}  // namespace kivra
