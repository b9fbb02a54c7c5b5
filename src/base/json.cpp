/*
 * Parses JSON strictly, reads typed fields out of the parsed values with error texts that name the
 * field and the expected type, and writes values back as compact text. Parsing runs Boost.JSON's
 * `basic_parser` with its own handler. The handler counts every object member as written, and
 * comparing that count with the members the built tree holds reveals repeated keys. `RecordReader`
 * checks a record once at `open` and then answers field lookups by name. The writer and the deep
 * editors walk trees with explicit worklists instead of recursion.
 */
#include "base/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

namespace kivra {
namespace json = boost::json;

namespace {

std::string_view view_of(const json::string& text) noexcept { return {text.data(), text.size()}; }
std::string_view view_of(json::string_view text) noexcept { return {text.data(), text.size()}; }

// ---- parsing ----------------------------------------------------------------------------------

// Builds a value from parser events exactly as Boost's own parser does, with two additions: numbers
// that overflow a double are refused, and the members of every object are counted as written, so that
// a repeated key (which the built object folds away) can be noticed afterwards.
class ValueBuilder {
 public:
  // `basic_parser` requires these limits from its handler; these are Boost's own limits, so no
  // extra limit is added.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // The value stack must be reset before the first event, so it starts with an empty document in
  // default storage.
  ValueBuilder() { stack_.reset(); }

  [[nodiscard]] json::value release() { return stack_.release(); }
  [[nodiscard]] std::uint64_t written_members() const noexcept { return written_members_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  // `n` counts members as they appear in the text, repeats included, before `push_object` builds
  // the object.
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
  // Parts are gathered so that `on_double` sees the number's full text; integers do not need the
  // text, so they only clear it.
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
    // The final part completes the text that started in earlier parts.
    number_.append(s.data(), s.size());
    stack_.push_double(correctly_rounded(number_, d));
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
  // Boost 1.81 reads some decimal texts one unit in the last place off the nearest double (for example
  // "1.01e+101"), so a number read and written again would change. The text is converted again with
  // the standard library's correctly rounded conversion; a text that underflows to zero keeps Boost's
  // (signed) zero.
  static double correctly_rounded(std::string_view text, double boost_value) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A conversion error, such as out of range for a text that underflows, or a text not fully
    // consumed, falls back to Boost's value.
    if (error != std::errc{} || end != text.data() + text.size()) return boost_value;
    return value;
  }

  json::value_stack stack_;
  std::uint64_t written_members_ = 0;
  std::string number_;  // the text of the number being read, when it arrives in parts
};

// The number of members held by all objects inside `root`.
std::uint64_t held_members(const json::value& root) {
  // Counts the members left after repeated keys were folded, to compare with `written_members`.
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

json::parse_options strict_options() {
  json::parse_options options;
  // Any nesting deeper than `kJsonMaxDepth` makes the parse fail.
  options.max_depth = kJsonMaxDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  return options;
}

// ---- reader messages --------------------------------------------------------------------------

std::string backquoted_list(std::span<const std::string_view> names) {
  // For example, the names a and b give "`a`, `b`".
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += '`';
    text += names[i];
    text += '`';
  }
  return text;
}

std::string field_prefix(std::string_view field) {
  std::string text = "field `";
  text += field;
  text += "`: ";
  return text;
}

std::string invalid_type(const json::value& found, std::string_view expected) {
  // For example, "invalid type: a string, expected an integer".
  std::string text = "invalid type: ";
  text += json_kind_text(found);
  text += ", expected ";
  text += expected;
  return text;
}

constexpr std::string_view kUnsignedExpectation = "an unsigned 64-bit integer";

// ---- writing ----------------------------------------------------------------------------------

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Printable bytes other than quote and backslash are left in place, including every byte of
    // 0x80 or above, so UTF-8 passes through unchanged. Only the run before each escaped byte is
    // appended.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, copied, i - copied);
    copied = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // Appends the run after the last escaped byte, which is the whole text when nothing needed
  // escaping.
  out.append(text, copied, text.size() - copied);
  out.push_back('"');
}

template <typename Integer>
void write_integer(std::string& out, Integer n) {
  // 24 characters hold the longest 64-bit integer text, "-9223372036854775808", which is 20
  // characters long.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, result.ptr);
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // The parser refuses non-finite numbers, so this branch is reached only for values built in
    // the program.
    out += "null";
    return;
  }
  char buffer[40];
  // Without a format, `to_chars` gives the shortest text that reads back as the same double.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  // For example, 2.0 is written as "2" and then gets ".0", while 1e21 is written as "1e+21" and is
  // left alone.
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out += text;
  // Shortest form of 1.0 is "1"; keep the number a floating-point one for the next reader.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Writes a scalar, or opens a container and returns it for the caller to walk.
struct Container {
  const json::object* object = nullptr;
  const json::array* array = nullptr;
};

Container write_value_head(std::string& out, const json::value& value) {
  switch (value.kind()) {
    // An empty result means the value was written completely and there is nothing to walk.
    case json::kind::null: out += "null"; return {};
    case json::kind::bool_: out += value.get_bool() ? "true" : "false"; return {};
    case json::kind::int64: write_integer(out, value.get_int64()); return {};
    case json::kind::uint64: write_integer(out, value.get_uint64()); return {};
    case json::kind::double_: write_double(out, value.get_double()); return {};
    case json::kind::string: write_string(out, view_of(value.get_string())); return {};
    case json::kind::array: out.push_back('['); return {nullptr, &value.get_array()};
    case json::kind::object: out.push_back('{'); return {&value.get_object(), nullptr};
  }
  // Reached only for a kind outside the cases above.
  return {};
}

struct WriteFrame {
  Container container;
  std::vector<const json::key_value_pair*> sorted;  // sorted order only
  // Index of the next member or element to write; it equals the size once the container is
  // finished.
  std::size_t next = 0;
};

WriteFrame open_frame(Container container, JsonKeyOrder order) {
  WriteFrame frame{container, {}, 0};
  // Arrays and objects in stored order leave `sorted` empty, and the walk then reads the object's
  // own order. An empty object also leaves it empty, which is harmless because the walk closes the
  // object at once.
  if (container.object != nullptr && order == JsonKeyOrder::sorted) {
    frame.sorted.reserve(container.object->size());
    for (const auto& member : *container.object) frame.sorted.push_back(&member);
    // Keys are compared byte by byte as string views.
    std::sort(frame.sorted.begin(), frame.sorted.end(), [](const auto* a, const auto* b) {
      return view_of(a->key()) < view_of(b->key());
    });
  }
  return frame;
}

}  // namespace

// ---- parsing ------------------------------------------------------------------------------------

std::expected<json::value, JsonParseError> parse_json(std::string_view text, JsonDuplicates duplicates) {
  try {
    json::basic_parser<ValueBuilder> parser(strict_options());
    json::error_code ec;
    // `false` tells the parser the text is complete, so a truncated document fails. Any text left
    // unread after the value also fails through the `used` check.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size()) return std::unexpected(JsonParseError::malformed);
    json::value value = parser.handler().release();
    // The tree is walked only when duplicates are refused. For example, {"a":1,"a":2} writes 2
    // members but holds 1, so it is refused.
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
  // Reached only for a value outside the enum.
  return "malformed JSON";
}

// ---- readers --------------------------------------------------------------------------------------

std::string_view json_kind_text(const json::value& value) noexcept {
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64: return "an integer";
    case json::kind::double_: return "a floating-point number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "a value";
}

JsonRead<std::uint64_t> read_u64(const json::value& value) {
  // Boost keeps integers that fit in int64 as int64 and only larger ones as uint64, so both kinds
  // must be accepted. A double such as 1.0 is refused as the wrong type.
  if (const auto* u = value.if_uint64()) return *u;
  if (const auto* i = value.if_int64()) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return std::unexpected(std::string("invalid value: a negative integer, expected ") +
                           std::string(kUnsignedExpectation));
  }
  return std::unexpected(invalid_type(value, kUnsignedExpectation));
}

JsonRead<std::uint64_t> read_u64_in(const json::value& value, std::uint64_t min, std::uint64_t max) {
  auto n = read_u64(value);
  if (!n) return n;
  // Both bounds are inclusive.
  if (*n < min || *n > max) {
    return std::unexpected("invalid value: " + std::to_string(*n) + ", expected an integer from " +
                           std::to_string(min) + " to " + std::to_string(max));
  }
  return n;
}

JsonRead<std::int64_t> read_i64_in(const json::value& value, std::int64_t min, std::int64_t max) {
  const auto range_error = [&](std::string written) {
    return std::unexpected("invalid value: " + std::move(written) + ", expected an integer from " +
                           std::to_string(min) + " to " + std::to_string(max));
  };
  if (const auto* u = value.if_uint64()) {
    // A negative `max` would wrap to a huge number if cast to unsigned, so it is tested first; any
    // uint64 value is above it.
    if (max < 0 || *u > static_cast<std::uint64_t>(max)) return range_error(std::to_string(*u));
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* i = value.if_int64()) {
    if (*i < min || *i > max) return range_error(std::to_string(*i));
    return *i;
  }
  // Doubles, strings and every other kind are refused here.
  return std::unexpected(invalid_type(value, "an integer"));
}

// A unit variant is accepted either as its name, "b", or as an object whose only member is the
// name with a null value, {"b": null}. The result is the name's index in `names`.
JsonRead<std::size_t> read_unit_variant(const json::value& value, std::span<const std::string_view> names) {
  const std::string one_of = "one of " + backquoted_list(names);
  const std::string expected = "expected " + one_of;
  const auto index_of = [&](std::string_view name) -> std::optional<std::size_t> {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return std::nullopt;
    return static_cast<std::size_t>(it - names.begin());
  };
  const auto unknown = [&](std::string_view name) {
    return std::unexpected("unknown variant `" + std::string(name) + "`, " + expected);
  };

  if (const auto* name = value.if_string()) {
    if (auto index = index_of(view_of(*name))) return *index;
    return unknown(view_of(*name));
  }
  const auto* object = value.if_object();
  if (object == nullptr) return std::unexpected(invalid_type(value, one_of));
  // For example, {} reports "an object with 0 keys".
  if (object->size() != 1) {
    return std::unexpected("invalid value: an object with " + std::to_string(object->size()) + " keys, " +
                           expected);
  }
  const auto& member = *object->begin();
  const auto index = index_of(view_of(member.key()));
  if (!index) return unknown(view_of(member.key()));
  // Only null is accepted as the member's value, for example {"b": 1} is refused.
  if (!member.value().is_null()) {
    return std::unexpected("invalid value: variant `" + std::string(view_of(member.key())) + "` with " +
                           std::string(json_kind_text(member.value())) + ", " + expected + " with null");
  }
  return *index;
}

JsonRead<RecordReader> RecordReader::open(const json::value& value, std::string_view record_name,
                                          std::span<const std::string_view> fields, RecordForms forms) {
  if (const auto* object = value.if_object()) {
    // Any unknown key refuses the whole record. Missing fields are not checked here; they are
    // reported later, by the `required_*` readers, one at a time.
    for (const auto& member : *object) {
      const std::string_view key = view_of(member.key());
      if (std::find(fields.begin(), fields.end(), key) == fields.end()) {
        return std::unexpected("unknown field `" + std::string(key) + "`, expected one of " +
                               backquoted_list(fields));
      }
    }
    return RecordReader(object, nullptr, fields);
  }
  // The array form is allowed only when `forms` permits it. Its length must equal the number of
  // fields, and position i holds `fields[i]`.
  if (const auto* array = value.if_array(); array != nullptr && forms == RecordForms::object_or_array) {
    if (array->size() != fields.size()) {
      return std::unexpected("invalid length " + std::to_string(array->size()) + ", expected struct " +
                             std::string(record_name) + " with " + std::to_string(fields.size()) +
                             " elements");
    }
    return RecordReader(nullptr, array, fields);
  }
  return std::unexpected(invalid_type(value, "struct " + std::string(record_name)));
}

const json::value* RecordReader::find(std::string_view field) const {
  const auto it = std::find(fields_.begin(), fields_.end(), field);
  // A name outside `fields` is never found, even when the object has it.
  if (it == fields_.end()) return nullptr;
  // The field's position in `fields` is its index in the array; `open` has already checked the
  // length, so the index is in range.
  if (array_ != nullptr) return &(*array_)[static_cast<std::size_t>(it - fields_.begin())];
  return object_->if_contains(json::string_view(field.data(), field.size()));
}

std::string RecordReader::type_error(std::string_view field, const json::value& found,
                                     std::string_view expected) const {
  return field_prefix(field) + invalid_type(found, expected);
}

JsonRead<const json::value*> RecordReader::required_value(std::string_view field) const {
  const json::value* value = find(field);
  if (value == nullptr) return std::unexpected("missing field `" + std::string(field) + "`");
  return value;
}

JsonRead<std::string> RecordReader::required_string(std::string_view field) const {
  auto value = required_value(field);
  // The missing-field message already names the field and is passed on unchanged.
  if (!value) return std::unexpected(std::move(value.error()));
  if (const auto* text = (*value)->if_string()) return std::string(view_of(*text));
  return std::unexpected(type_error(field, **value, "a string"));
}

JsonRead<std::optional<std::string>> RecordReader::optional_string(std::string_view field) const {
  const json::value* value = find(field);
  // Absent gives nothing, but an explicit null is a type error here, unlike in `nullable_string`.
  if (value == nullptr) return std::nullopt;
  if (const auto* text = value->if_string()) return std::string(view_of(*text));
  return std::unexpected(type_error(field, *value, "a string"));
}

JsonRead<std::optional<std::string>> RecordReader::nullable_string(std::string_view field) const {
  const json::value* value = find(field);
  // A null counts the same as an absent field.
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (const auto* text = value->if_string()) return std::string(view_of(*text));
  return std::unexpected(type_error(field, *value, "a string or null"));
}

JsonRead<bool> RecordReader::required_bool(std::string_view field) const {
  auto value = required_value(field);
  if (!value) return std::unexpected(std::move(value.error()));
  if (const auto* flag = (*value)->if_bool()) return *flag;
  return std::unexpected(type_error(field, **value, "a boolean"));
}

JsonRead<std::optional<bool>> RecordReader::optional_bool(std::string_view field) const {
  const json::value* value = find(field);
  if (value == nullptr) return std::nullopt;
  if (const auto* flag = value->if_bool()) return *flag;
  return std::unexpected(type_error(field, *value, "a boolean"));
}

JsonRead<std::optional<bool>> RecordReader::nullable_bool(std::string_view field) const {
  const json::value* value = find(field);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (const auto* flag = value->if_bool()) return *flag;
  return std::unexpected(type_error(field, *value, "a boolean or null"));
}

JsonRead<std::uint64_t> RecordReader::required_u64(std::string_view field) const {
  auto value = required_value(field);
  if (!value) return std::unexpected(std::move(value.error()));
  auto n = read_u64(**value);
  // The field name is added here because `read_u64` does not know it.
  if (!n) return std::unexpected(field_prefix(field) + n.error());
  return n;
}

JsonRead<std::uint64_t> RecordReader::required_u64_in(std::string_view field, std::uint64_t min,
                                                      std::uint64_t max) const {
  auto value = required_value(field);
  if (!value) return std::unexpected(std::move(value.error()));
  auto n = read_u64_in(**value, min, max);
  if (!n) return std::unexpected(field_prefix(field) + n.error());
  return n;
}

JsonRead<std::optional<std::uint64_t>> RecordReader::optional_u64(std::string_view field) const {
  const json::value* value = find(field);
  if (value == nullptr) return std::nullopt;
  auto n = read_u64(*value);
  if (!n) return std::unexpected(field_prefix(field) + n.error());
  return *n;
}

JsonRead<std::size_t> RecordReader::required_variant(std::string_view field,
                                                     std::span<const std::string_view> names) const {
  auto value = required_value(field);
  if (!value) return std::unexpected(std::move(value.error()));
  auto index = read_unit_variant(**value, names);
  if (!index) return std::unexpected(field_prefix(field) + index.error());
  return index;
}

JsonRead<const json::object*> RecordReader::required_object(std::string_view field) const {
  auto value = required_value(field);
  if (!value) return std::unexpected(std::move(value.error()));
  if (const auto* object = (*value)->if_object()) return object;
  return std::unexpected(type_error(field, **value, "an object"));
}

JsonRead<const json::object*> RecordReader::optional_object(std::string_view field) const {
  const json::value* value = find(field);
  // Absent gives a null pointer as a success, not an error.
  if (value == nullptr) return nullptr;
  if (const auto* object = value->if_object()) return object;
  return std::unexpected(type_error(field, *value, "an object"));
}

JsonRead<const json::object*> RecordReader::nullable_object(std::string_view field) const {
  const json::value* value = find(field);
  if (value == nullptr || value->is_null()) return nullptr;
  if (const auto* object = value->if_object()) return object;
  return std::unexpected(type_error(field, *value, "an object or null"));
}

// ---- writers --------------------------------------------------------------------------------------

void write_json(std::string& out, const json::value& value, JsonKeyOrder order) {
  // A scalar root is written completely here, and nothing is left to walk.
  const Container root = write_value_head(out, value);
  if (root.object == nullptr && root.array == nullptr) return;
  std::vector<WriteFrame> frames;
  frames.push_back(open_frame(root, order));
  // Each frame is one open container; the frame on top is written one child per round.
  while (!frames.empty()) {
    WriteFrame& frame = frames.back();
    const json::value* child = nullptr;
    if (const json::object* object = frame.container.object) {
      // Every member is written: close the object and return to the parent frame.
      if (frame.next == object->size()) {
        out.push_back('}');
        frames.pop_back();
        continue;
      }
      // Without a sorted list, members are read by index in the object's own order.
      const json::key_value_pair& member =
          frame.sorted.empty() ? object->begin()[frame.next] : *frame.sorted[frame.next];
      // A comma goes before every member except the first.
      if (frame.next > 0) out.push_back(',');
      write_string(out, view_of(member.key()));
      out.push_back(':');
      child = &member.value();
    } else {
      const json::array& array = *frame.container.array;
      if (frame.next == array.size()) {
        out.push_back(']');
        frames.pop_back();
        continue;
      }
      if (frame.next > 0) out.push_back(',');
      child = &array[frame.next];
    }
    // Advanced before the push below, which may move `frames`, so the parent resumes at the next
    // child.
    ++frame.next;
    // `frame` may dangle after the push below; it is not used again in this round.
    const Container opened = write_value_head(out, *child);
    // A child container becomes the new top, so it is finished before its parent continues.
    if (opened.object != nullptr || opened.array != nullptr) frames.push_back(open_frame(opened, order));
  }
}

std::string serialize_compact(const json::value& value) {
  std::string out;
  write_json(out, value, JsonKeyOrder::stored);
  return out;
}

std::string serialize_sorted(const json::value& value) {
  std::string out;
  write_json(out, value, JsonKeyOrder::sorted);
  return out;
}

// Each object is rebuilt in key order, and the walk then continues into the members of the rebuilt
// object.
void sort_keys_deep(json::value& root) {
  std::vector<json::value*> pending{&root};
  while (!pending.empty()) {
    json::value* v = pending.back();
    pending.pop_back();
    if (auto* object = v->if_object()) {
      const auto by_key = [](const json::key_value_pair& a, const json::key_value_pair& b) {
        return view_of(a.key()) < view_of(b.key());
      };
      // Objects already in order are not rebuilt.
      if (!std::is_sorted(object->begin(), object->end(), by_key)) {
        std::vector<json::key_value_pair*> members;
        members.reserve(object->size());
        for (auto& member : *object) members.push_back(&member);
        std::sort(members.begin(), members.end(), [&](const auto* a, const auto* b) { return by_key(*a, *b); });
        // The new object uses the same storage as the old one, so the moved values stay in the
        // memory they came from.
        json::object sorted(object->storage());
        sorted.reserve(object->size());
        // Keys in an object are unique, so `emplace` keeps every member; the values are moved out
        // of the old object before it is replaced.
        for (auto* member : members) sorted.emplace(member->key(), std::move(member->value()));
        *object = std::move(sorted);
      }
      for (auto& member : *object) pending.push_back(&member.value());
    } else if (auto* array = v->if_array()) {
      for (auto& element : *array) pending.push_back(&element);
    }
  }
}

void remove_keys_deep(json::value& root, std::span<const std::string_view> keys) {
  std::vector<json::value*> pending{&root};
  while (!pending.empty()) {
    json::value* v = pending.back();
    pending.pop_back();
    if (auto* object = v->if_object()) {
      // `stable_erase` keeps the remaining members in order, and a key that is absent is skipped.
      // Keys are removed at every depth, inside arrays too.
      for (const std::string_view key : keys) object->stable_erase(json::string_view(key.data(), key.size()));
      for (auto& member : *object) pending.push_back(&member.value());
    } else if (auto* array = v->if_array()) {
      for (auto& element : *array) pending.push_back(&element);
    }
  }
}

}  // namespace kivra
