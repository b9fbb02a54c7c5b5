// The one JSON parser of the program: every outside text is read into a value here.
//
// `parse_json` accepts exactly RFC 8259 text: no comments, no trailing commas, no byte-order mark, valid
// UTF-8 only, no lone UTF-16 surrogate escapes ("\ud800" is refused), no number beyond the range of a
// double (1e400 is refused), and at most `kJsonMaxDepth` nested arrays and objects. Whitespace (space,
// tab, line feed, carriage return) may surround the value; anything else after it is refused.
// Numbers keep their written kind: an integer that fits int64 is int64, a larger one up to 2^64-1 is
// uint64, anything with a fraction or an exponent (1.0, 1e3) or beyond 64 bits is a double, read as the
// double nearest to its decimal text. "-0" reads as the integer 0. Because every parsed value is at most
// 512 levels deep, code that walks a parsed value may recurse.
//
// Records are read from the parsed value with base/json_read.h; values are written with base/json_write.h.
#pragma once

#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <string_view>

namespace kivra {

// The one nesting limit of every JSON the program reads.
inline constexpr std::size_t kJsonMaxDepth = 512;

// What to do with a key repeated inside one object.
enum class JsonDuplicates {
  keep_last,  // the last occurrence's value is kept, at the first occurrence's position
  refuse,     // the whole text is refused
};

enum class JsonParseError {
  malformed,      // not one strict RFC 8259 value within the limits above
  duplicate_key,  // a repeated key while refusing duplicates
};

// Parses one JSON text under the rules in the header comment. Never throws (an allocation failure
// is reported as malformed).
[[nodiscard]] std::expected<boost::json::value, JsonParseError> parse_json(
    std::string_view text, JsonDuplicates duplicates = JsonDuplicates::keep_last);

// The options `parse_json` runs Boost's parser with, for readers built on parser events.
[[nodiscard]] boost::json::parse_options strict_json_options() noexcept;

// The double a JSON number text stands for, correctly rounded (Boost 1.81 reads some texts one unit in
// the last place off); `parsed`, Boost's reading, when the standard conversion cannot read the text.
[[nodiscard]] double correctly_rounded_double(std::string_view text, double parsed) noexcept;

// "malformed JSON" or "duplicate key": the decoder message for a parse failure.
[[nodiscard]] std::string_view json_parse_error_text(JsonParseError error) noexcept;

}  // namespace kivra
