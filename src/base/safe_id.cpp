/*
 * Tests a text against the safe identifier rule.
 */
#include "base/safe_id.h"

#include <algorithm>

namespace kivra {

bool is_safe_id(std::string_view text) noexcept {
  // Empty text must fail here, because all_of alone accepts an empty range.
  if (text.empty() || text.size() > kSafeIdMaxBytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace kivra
