// Wiping secrets: overwrites memory that held a token, a key or a decrypted record before it is freed or
// reused, with stores the compiler may not remove as dead (OpenSSL's cleanse). It wipes the bytes in
// place only: copies made earlier (a reallocated string, a value passed by copy) are not reached, so a
// secret should live in one buffer that is reserved whole before it is written.
#pragma once

#include <cstddef>
#include <ranges>
#include <string>
#include <type_traits>

namespace kivra {

// Overwrites `size` bytes at `data` with zeros. Nothing happens when `size` is 0.
void wipe_secret(void* data, std::size_t size) noexcept;

// Overwrites every element of a contiguous container of plain bytes or numbers (a string, a vector, an
// array, a span over one). The size stays as it was.
template <std::ranges::contiguous_range Range>
  requires std::ranges::sized_range<Range> && std::is_trivially_copyable_v<std::ranges::range_value_t<Range>> &&
           (!std::is_const_v<std::remove_reference_t<std::ranges::range_reference_t<Range>>>)
void wipe_secret(Range&& range) noexcept {
  wipe_secret(static_cast<void*>(std::ranges::data(range)),
              std::ranges::size(range) * sizeof(std::ranges::range_value_t<Range>));
}

// Wipes a text when the scope that holds it ends, however it ends (a return, a `co_return`, an
// exception). The text must outlive the guard.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) noexcept : text_(text) {}
  ~WipeOnExit() { wipe_secret(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& text_;
};

}  // namespace kivra
