/*
 * Reads typed fields out of an already parsed JSON value and reports each failure as a readable
 * message string. `RecordReader::open` accepts an object whose keys all belong to a given field
 * list, or, when allowed, an array whose length equals that list, and keeps pointers into the
 * value. Its accessors then find one field by name: the required_ ones fail when it is absent, the
 * optional_ ones return empty, and the nullable_ ones also treat null as absent. Type and range
 * errors from the shared free readers get a "field `name`: " prefix, so the parsed value must
 * outlive the reader and every pointer it hands out.
 */
#include "base/json_read.h"

#include <algorithm>
#include <utility>

namespace kivra {
namespace json = boost::json;

namespace {

std::string_view view_of(const json::string& text) noexcept { return {text.data(), text.size()}; }
std::string_view view_of(json::string_view text) noexcept { return {text.data(), text.size()}; }

// Joins the names as "`a`, `b`" for error messages; an empty span gives an empty string.
std::string backquoted_list(std::span<const std::string_view> names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += '`';
    text += names[i];
    text += '`';
  }
  return text;
}

// For "id" this gives "field `id`: ", which goes in front of a reader's own message.
std::string field_prefix(std::string_view field) {
  std::string text = "field `";
  text += field;
  text += "`: ";
  return text;
}

// For a string found where an integer was wanted: "invalid type: a string, expected an integer".
std::string invalid_type(const json::value& found, std::string_view expected) {
  std::string text = "invalid type: ";
  text += json_kind_text(found);
  text += ", expected ";
  text += expected;
  return text;
}

constexpr std::string_view kUnsignedExpectation = "an unsigned 64-bit integer";

}  // namespace

// int64 and uint64 both read "an integer", so messages never show which storage kind the parser
// chose; the text after the switch is reached only for a kind outside the listed ones.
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

// parse_json stores every integer that fits int64 as int64, so most unsigned inputs arrive on the
// int64 branch. A double such as 1.0 or 1e3 is a type error here, not a conversion, and a negative
// integer gets its own message rather than the type message.
JsonRead<std::uint64_t> read_u64(const json::value& value) {
  if (const auto* u = value.if_uint64()) return *u;
  if (const auto* i = value.if_int64()) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return std::unexpected(std::string("invalid value: a negative integer, expected ") +
                           std::string(kUnsignedExpectation));
  }
  return std::unexpected(invalid_type(value, kUnsignedExpectation));
}

// Both bounds are inclusive; with min 1 and max 10, the value 0 yields "invalid value: 0, expected
// an integer from 1 to 10".
JsonRead<std::uint64_t> read_u64_in(const json::value& value, std::uint64_t min, std::uint64_t max) {
  auto n = read_u64(value);
  if (!n) return n;
  if (*n < min || *n > max) {
    return std::unexpected("invalid value: " + std::to_string(*n) + ", expected an integer from " +
                           std::to_string(min) + " to " + std::to_string(max));
  }
  return n;
}

JsonRead<std::int64_t> read_i64_in(const json::value& value, std::int64_t min, std::int64_t max) {
  // Captures min and max by reference so every range failure names the same bounds; the caller
  // supplies the number as written.
  const auto range_error = [&](std::string written) {
    return std::unexpected("invalid value: " + std::move(written) + ", expected an integer from " +
                           std::to_string(min) + " to " + std::to_string(max));
  };
  // The max < 0 test must come first: casting a negative max to uint64 wraps it, so max = -1 would
  // become 2^64-1 and let every uint64 through.
  if (const auto* u = value.if_uint64()) {
    if (max < 0 || *u > static_cast<std::uint64_t>(max)) return range_error(std::to_string(*u));
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* i = value.if_int64()) {
    if (*i < min || *i > max) return range_error(std::to_string(*i));
    return *i;
  }
  return std::unexpected(invalid_type(value, "an integer"));
}

// Accepts a variant either as a bare string, "b", or as a one-member object with a null value,
// {"b": null}; either form returns the name's position in `names`, for example 1 for "b" in {"a",
// "b"}.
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
  // An empty object and one with several keys are both refused here, before any key is looked up.
  if (object->size() != 1) {
    return std::unexpected("invalid value: an object with " + std::to_string(object->size()) + " keys, " +
                           expected);
  }
  const auto& member = *object->begin();
  const auto index = index_of(view_of(member.key()));
  if (!index) return unknown(view_of(member.key()));
  // Only null is allowed as the payload; {"b": 3} is refused as "variant `b` with an integer".
  if (!member.value().is_null()) {
    return std::unexpected("invalid value: variant `" + std::string(view_of(member.key())) + "` with " +
                           std::string(json_kind_text(member.value())) + ", " + expected + " with null");
  }
  return *index;
}

// For an object, only unknown keys are refused here; missing fields are left to the required_
// accessors, so {} opens for any field list.
JsonRead<RecordReader> RecordReader::open(const json::value& value, std::string_view record_name,
                                          std::span<const std::string_view> fields, RecordForms forms) {
  if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      const std::string_view key = view_of(member.key());
      if (std::find(fields.begin(), fields.end(), key) == fields.end()) {
        return std::unexpected("unknown field `" + std::string(key) + "`, expected one of " +
                               backquoted_list(fields));
      }
    }
    return RecordReader(object, nullptr, fields);
  }
  // The array form is positional: with fields {"x", "y"}, [1, 2] opens with x = 1 and y = 2, while
  // [1] is refused as "invalid length 1, expected struct ... with 2 elements".
  if (const auto* array = value.if_array(); array != nullptr && forms == RecordForms::object_or_array) {
    if (array->size() != fields.size()) {
      return std::unexpected("invalid length " + std::to_string(array->size()) + ", expected struct " +
                             std::string(record_name) + " with " + std::to_string(fields.size()) +
                             " elements");
    }
    return RecordReader(nullptr, array, fields);
  }
  // An array while only objects are allowed also ends here, as a type error naming the struct.
  return std::unexpected(invalid_type(value, "struct " + std::string(record_name)));
}

// A name that is not in the field list always gives nullptr, even if the object holds that key. In
// array form the name's position in the list picks the element, which open guarantees is within
// bounds because the lengths matched.
const json::value* RecordReader::find(std::string_view field) const {
  const auto it = std::find(fields_.begin(), fields_.end(), field);
  if (it == fields_.end()) return nullptr;
  if (array_ != nullptr) return &(*array_)[static_cast<std::size_t>(it - fields_.begin())];
  return object_->if_contains(json::string_view(field.data(), field.size()));
}

std::string RecordReader::type_error(std::string_view field, const json::value& found,
                                     std::string_view expected) const {
  return field_prefix(field) + invalid_type(found, expected);
}

// The missing-field message names the field itself, so it does not get the "field `...`: " prefix
// that type errors get.
JsonRead<const json::value*> RecordReader::required_value(std::string_view field) const {
  const json::value* value = find(field);
  if (value == nullptr) return std::unexpected("missing field `" + std::string(field) + "`");
  return value;
}

JsonRead<std::string> RecordReader::required_string(std::string_view field) const {
  auto value = required_value(field);
  if (!value) return std::unexpected(std::move(value.error()));
  if (const auto* text = (*value)->if_string()) return std::string(view_of(*text));
  return std::unexpected(type_error(field, **value, "a string"));
}

// Unlike nullable_string, an explicit null here is a type error, not an absent field.
JsonRead<std::optional<std::string>> RecordReader::optional_string(std::string_view field) const {
  const json::value* value = find(field);
  if (value == nullptr) return std::nullopt;
  if (const auto* text = value->if_string()) return std::string(view_of(*text));
  return std::unexpected(type_error(field, *value, "a string"));
}

// Absence and an explicit null both give std::nullopt, so a caller cannot tell them apart.
JsonRead<std::optional<std::string>> RecordReader::nullable_string(std::string_view field) const {
  const json::value* value = find(field);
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

// Errors from read_u64 are prefixed with the field, giving "field `n`: invalid value: a negative
// integer, expected ...".
JsonRead<std::uint64_t> RecordReader::required_u64(std::string_view field) const {
  auto value = required_value(field);
  if (!value) return std::unexpected(std::move(value.error()));
  auto n = read_u64(**value);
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

// An absent field gives std::nullopt; a present null is refused by read_u64 as a type error.
JsonRead<std::optional<std::uint64_t>> RecordReader::optional_u64(std::string_view field) const {
  const json::value* value = find(field);
  if (value == nullptr) return std::nullopt;
  auto n = read_u64(*value);
  if (!n) return std::unexpected(field_prefix(field) + n.error());
  return *n;
}

// The field-prefixed error carries the full list of accepted variant names from read_unit_variant.
JsonRead<std::size_t> RecordReader::required_variant(std::string_view field,
                                                     std::span<const std::string_view> names) const {
  auto value = required_value(field);
  if (!value) return std::unexpected(std::move(value.error()));
  auto index = read_unit_variant(**value, names);
  if (!index) return std::unexpected(field_prefix(field) + index.error());
  return index;
}

// The returned pointer points into the parsed value, not into a copy.
JsonRead<const json::object*> RecordReader::required_object(std::string_view field) const {
  auto value = required_value(field);
  if (!value) return std::unexpected(std::move(value.error()));
  if (const auto* object = (*value)->if_object()) return object;
  return std::unexpected(type_error(field, **value, "an object"));
}

// Here nullptr means only that the field is absent; a present null is a type error.
JsonRead<const json::object*> RecordReader::optional_object(std::string_view field) const {
  const json::value* value = find(field);
  if (value == nullptr) return nullptr;
  if (const auto* object = value->if_object()) return object;
  return std::unexpected(type_error(field, *value, "an object"));
}

// Both an absent field and an explicit null give nullptr.
JsonRead<const json::object*> RecordReader::nullable_object(std::string_view field) const {
  const json::value* value = find(field);
  if (value == nullptr || value->is_null()) return nullptr;
  if (const auto* object = value->if_object()) return object;
  return std::unexpected(type_error(field, *value, "an object or null"));
}

}  // namespace kivra
