#include "base/json_parse.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace kivra {
namespace json = boost::json;

namespace {

// Builds a value from parser events exactly as Boost's own parser does, with two additions: numbers
// that overflow a double are refused, and the members of every object are counted as written, so that
// a repeated key (which the built object folds away) can be noticed afterwards.
class ValueBuilder {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  ValueBuilder() { stack_.reset(); }

  [[nodiscard]] json::value release() { return stack_.release(); }
  [[nodiscard]] std::uint64_t written_members() const noexcept { return written_members_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    written_members_ += n;
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number_.clear();
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code& ec) {
    // Boost turns 1e400 into infinity; no JSON text names a non-finite number, so refuse it.
    if (!std::isfinite(d)) {
      ec = json::error::exponent_overflow;
      return false;
    }
    number_.append(s.data(), s.size());
    stack_.push_double(correctly_rounded_double(number_, d));
    number_.clear();
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    stack_.push_null();
    return true;
  }
  // Comments are disabled in the options; these are never called.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  json::value_stack stack_;
  std::uint64_t written_members_ = 0;
  std::string number_;  // the text of the number being read, when it arrives in parts
};

// The number of members held by all objects inside `root`.
std::uint64_t held_members(const json::value& root) {
  std::uint64_t total = 0;
  std::vector<const json::value*> pending{&root};
  while (!pending.empty()) {
    const json::value* v = pending.back();
    pending.pop_back();
    if (const auto* object = v->if_object()) {
      total += object->size();
      for (const auto& member : *object) pending.push_back(&member.value());
    } else if (const auto* array = v->if_array()) {
      for (const auto& element : *array) pending.push_back(&element);
    }
  }
  return total;
}

}  // namespace

json::parse_options strict_json_options() noexcept {
  json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  return options;
}

// A text that underflows to zero keeps Boost's (signed) zero.
double correctly_rounded_double(std::string_view text, double parsed) noexcept {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return parsed;
  return value;
}

std::expected<json::value, JsonParseError> parse_json(std::string_view text, JsonDuplicates duplicates) {
  try {
    json::basic_parser<ValueBuilder> parser(strict_json_options());
    json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size()) return std::unexpected(JsonParseError::malformed);
    json::value value = parser.handler().release();
    if (duplicates == JsonDuplicates::refuse && held_members(value) != parser.handler().written_members()) {
      return std::unexpected(JsonParseError::duplicate_key);
    }
    return value;
  } catch (const std::exception&) {
    // Only allocation failures can get here; the text is refused like any other it cannot hold.
    return std::unexpected(JsonParseError::malformed);
  }
}

std::string_view json_parse_error_text(JsonParseError error) noexcept {
  switch (error) {
    case JsonParseError::malformed: return "malformed JSON";
    case JsonParseError::duplicate_key: return "duplicate key";
  }
  return "malformed JSON";
}

}  // namespace kivra
