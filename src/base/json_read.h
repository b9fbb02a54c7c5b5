// Strict readers of records and scalars inside a parsed JSON value (base/json_parse.h).
//
// Records are read with `RecordReader` (object form, optionally array form) and the free readers below.
// Every reader failure is a human-readable message (for the host's "invalid args ..." text); callers
// that answer with an error code map it to their own code.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivra {

// A reader's result: the value, or a message saying what was expected.
template <typename T>
using JsonRead = std::expected<T, std::string>;

// How a value is described in messages: "null", "a boolean", "an integer", "a floating-point number",
// "a string", "an array", "an object".
[[nodiscard]] std::string_view json_kind_text(const boost::json::value& value) noexcept;

// An unsigned 64-bit integer written as a JSON integer from 0 to 18446744073709551615. Refuses a
// negative integer, every double (1.0, 1e3, 1.5, and integers beyond 64 bits, which the parser keeps
// as doubles), strings and every other kind.
[[nodiscard]] JsonRead<std::uint64_t> read_u64(const boost::json::value& value);

// `read_u64`, then `min <= n <= max`.
[[nodiscard]] JsonRead<std::uint64_t> read_u64_in(const boost::json::value& value, std::uint64_t min,
                                                  std::uint64_t max);

// A signed JSON integer with `min <= n <= max` (int64 or uint64 kind; never a double).
[[nodiscard]] JsonRead<std::int64_t> read_i64_in(const boost::json::value& value, std::int64_t min,
                                                 std::int64_t max);

// A value of a closed set of names (an enumeration without data), written either as the name as a
// string or as an object with exactly one key, the name, whose value is null. Names are compared
// exactly. Returns the index of the name in `names`. Every refusal names the accepted values.
[[nodiscard]] JsonRead<std::size_t> read_unit_variant(const boost::json::value& value,
                                                      std::span<const std::string_view> names);

// Which JSON forms a record may take.
enum class RecordForms {
  object_only,      // {"field": value, ...}
  object_or_array,  // also [value, ...]: exactly one element per field, in field order
};

// Strict reading of one record.
//
// Object form: keys in any order, every key must be one of `fields`, else the record is refused with
// "unknown field `k`, expected one of `a`, `b`, ...". Array form: exactly `fields.size()` elements,
// else "invalid length N, expected struct Name with K elements". Any other value is refused.
//
// Getters name a field by its name (which must be one of `fields`); in the array form the field is
// the element at the name's position. Their rules:
//   required_*  present and of the type (null refused), else "missing field `k`" / a type message;
//   optional_*  absent gives nothing; present must be of the type (null refused);
//   nullable_*  absent or null gives nothing; otherwise must be of the type.
// In the array form every field is present, so optional_* there refuses null and nullable_* accepts it.
//
// The reader refers to `value` and to `fields`; both must outlive it.
class RecordReader {
 public:
  [[nodiscard]] static JsonRead<RecordReader> open(const boost::json::value& value, std::string_view record_name,
                                                   std::span<const std::string_view> fields,
                                                   RecordForms forms = RecordForms::object_or_array);

  // The field's value, or nullptr when the object form does not hold it.
  [[nodiscard]] const boost::json::value* find(std::string_view field) const;

  [[nodiscard]] JsonRead<const boost::json::value*> required_value(std::string_view field) const;

  [[nodiscard]] JsonRead<std::string> required_string(std::string_view field) const;
  [[nodiscard]] JsonRead<std::optional<std::string>> optional_string(std::string_view field) const;
  [[nodiscard]] JsonRead<std::optional<std::string>> nullable_string(std::string_view field) const;

  [[nodiscard]] JsonRead<bool> required_bool(std::string_view field) const;
  [[nodiscard]] JsonRead<std::optional<bool>> optional_bool(std::string_view field) const;
  [[nodiscard]] JsonRead<std::optional<bool>> nullable_bool(std::string_view field) const;

  [[nodiscard]] JsonRead<std::uint64_t> required_u64(std::string_view field) const;
  [[nodiscard]] JsonRead<std::uint64_t> required_u64_in(std::string_view field, std::uint64_t min,
                                                        std::uint64_t max) const;
  [[nodiscard]] JsonRead<std::optional<std::uint64_t>> optional_u64(std::string_view field) const;

  // A field holding one of `names` in the forms `read_unit_variant` accepts; the index of the name.
  [[nodiscard]] JsonRead<std::size_t> required_variant(std::string_view field,
                                                       std::span<const std::string_view> names) const;

  // Objects are returned by pointer into the read value; nullptr stands for "nothing".
  [[nodiscard]] JsonRead<const boost::json::object*> required_object(std::string_view field) const;
  [[nodiscard]] JsonRead<const boost::json::object*> optional_object(std::string_view field) const;
  [[nodiscard]] JsonRead<const boost::json::object*> nullable_object(std::string_view field) const;

  // "invalid type for field `k`: <kind>, expected <expected>": for callers with their own field rules.
  [[nodiscard]] std::string type_error(std::string_view field, const boost::json::value& found,
                                       std::string_view expected) const;

 private:
  RecordReader(const boost::json::object* object, const boost::json::array* array,
               std::span<const std::string_view> fields)
      : object_(object), array_(array), fields_(fields) {}

  // Exactly one of object_ and array_ is set.
  const boost::json::object* object_ = nullptr;
  const boost::json::array* array_ = nullptr;
  std::span<const std::string_view> fields_;
};

}  // namespace kivra
