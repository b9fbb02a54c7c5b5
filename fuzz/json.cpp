// The one JSON parser every outside text goes through, and the two writers: whatever the parser
// accepts must be written as text that parses back to the same value and is written the same again.
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "base/json_parse.h"
#include "base/json_write.h"
#include "fuzz_support.h"

using namespace kivra;
using kivra::fuzz::require;

namespace {

// Whether any object inside `value` still holds one of `keys`.
bool holds_key(const boost::json::value& value, std::span<const std::string_view> keys) {
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array) {
      if (holds_key(element, keys)) return true;
    }
  }
  if (const auto* object = value.if_object()) {
    for (const auto& [key, inner] : *object) {
      for (const auto removed : keys) {
        if (key == removed) return true;
      }
      if (holds_key(inner, keys)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto refused = parse_json(text, JsonDuplicates::refuse);
  auto value = parse_json(text, JsonDuplicates::keep_last);
  // Refusing duplicates only ever refuses more.
  require(!refused || value, "a text accepted without duplicates is accepted with them");
  if (!value) return 0;
  if (refused) require(*refused == *value, "both duplicate modes read the same value");

  const std::string compact = serialize_compact(*value);
  auto again = parse_json(compact);
  require(again.has_value(), "the compact text parses");
  require(serialize_compact(*again) == compact, "the compact text is stable");

  const std::string sorted = serialize_sorted(*value);
  auto sorted_again = parse_json(sorted);
  require(sorted_again.has_value(), "the sorted text parses");
  sort_keys_deep(*value);
  require(serialize_compact(*value) == sorted, "sorting in place writes the sorted text");

  constexpr std::array<std::string_view, 2> kKeys = {"access_token", "refresh_token"};
  remove_keys_deep(*value, kKeys);
  require(!holds_key(*value, kKeys), "no removed key is left at any depth");
  return 0;
}
