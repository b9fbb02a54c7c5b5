// The one identifier rule of the native side: 1 to 128 bytes, each an ASCII letter, an ASCII digit,
// "-" or "_". Nothing else (no dot, space, percent sign or non-ASCII byte), so a safe identifier can
// stand in a URL path, a file name or a message without escaping.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivra {

inline constexpr std::size_t kSafeIdMaxBytes = 128;

[[nodiscard]] bool is_safe_id(std::string_view text) noexcept;

}  // namespace kivra
