// The two JSON writers, and the whole-value edits made before a value is written.
//
// Records are built as `boost::json::object` with keys inserted in the record's order (Boost keeps
// insertion order) and written with `serialize_compact`. Generic objects are written with
// `serialize_sorted`, or sorted once with `sort_keys_deep` before they are placed inside a record.
// Both writers produce compact text: no whitespace; in strings only '"', '\\' and characters below
// U+0020 are escaped, every other byte is copied; integers in decimal; doubles in their shortest
// round-trip form, always with a '.' or an exponent (1.0 is written "1.0"); a non-finite double (only
// possible in values built by code) is written as null. Strings must hold valid UTF-8 (every parsed
// string does); the writers copy bytes and do not check. The text written from a parsed value
// (base/json_parse.h) parses back to an equal value.
#pragma once

#include <boost/json/value.hpp>

#include <span>
#include <string>
#include <string_view>

namespace kivra {

enum class JsonKeyOrder {
  stored,  // each object's keys in the order they are held (insertion order)
  sorted,  // each object's keys in ascending byte order, at every depth
};

// Appends the compact text of `value` to `out`. Walks iteratively, so any depth is fine.
void write_json(std::string& out, const boost::json::value& value, JsonKeyOrder order);

// The compact text with object keys in their stored order: how records are written.
[[nodiscard]] std::string serialize_compact(const boost::json::value& value);

// The compact text with object keys in ascending byte order at every depth: how generic objects and
// JSON request bodies are written.
[[nodiscard]] std::string serialize_sorted(const boost::json::value& value);

// Appends `text` with the escapes the writers use inside a string ('"', '\\' and characters below
// U+0020), without the quotes around it. Escapes look at single bytes, so a string may be written in
// pieces that split a UTF-8 sequence.
void append_json_escaped(std::string& out, std::string_view text);

// Appends a double as the writers write it: shortest round-trip form, with ".0" when that form has
// neither a '.' nor an exponent; null when not finite.
void write_json_double(std::string& out, double d);

// Reorders every object inside `value` (at any depth, inside arrays too) into ascending byte order of
// its keys, so that a generic value placed inside a record is written sorted by `serialize_compact`.
void sort_keys_deep(boost::json::value& value);

// Removes every member whose key is one of `keys` from every object inside `value`, at any depth
// (objects inside arrays too). The other members keep their order. A removed member's value is not
// searched further (it is gone).
void remove_keys_deep(boost::json::value& value, std::span<const std::string_view> keys);

}  // namespace kivra
