/*
 * Writes boost::json values as compact text and edits whole values in place before they are
 * written. write_json walks the value without recursion, keeping a stack of WriteFrame entries
 * with one per open array or object. write_value_head writes a scalar whole, or writes the opening
 * bracket of a container and hands the container back so a frame can be pushed for it. In sorted
 * order, open_frame sorts pointers to an object's members, so the object itself stays as it is.
 * sort_keys_deep and remove_keys_deep walk the tree the same way, with a stack of value pointers.
 */
#include "base/json_write.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace kivra {
namespace json = boost::json;

namespace {

// Keys are compared as std::string_view, whose ordering compares characters as unsigned char,
// which gives the ascending byte order the sorted writers promise.
std::string_view view_of(const json::string& text) noexcept { return {text.data(), text.size()}; }
std::string_view view_of(json::string_view text) noexcept { return {text.data(), text.size()}; }

void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

template <typename Integer>
void write_integer(std::string& out, Integer n) {
  // The longest int64 or uint64 in decimal is 20 characters (-9223372036854775808), so to_chars
  // cannot run out of room here.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, result.ptr);
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // `copied` marks where the run of bytes not yet appended starts, so plain text goes out in one
  // append per run. For example, "a\nb" appends "a", then the escape, and finally "b".
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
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
  out.append(text, copied, text.size() - copied);
}

void write_json_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Forty characters leave room for the longest shortest round-trip form of a double, such as
  // -2.2250738585072014e-308, which has 24.
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // With to_chars, 100.0 becomes "100" and gains ".0", while 1e+20 already holds an 'e' and is
  // left alone.
  out += text;
  // Shortest form of 1.0 is "1"; keep the number a floating-point one for the next reader.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

namespace {

// Writes a scalar, or opens a container and returns it for the caller to walk.
struct Container {
  const json::object* object = nullptr;
  const json::array* array = nullptr;
};

// A scalar is answered with both pointers null, and that is how the caller tells it has nothing to
// open.
Container write_value_head(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: out += "null"; return {};
    case json::kind::bool_: out += value.get_bool() ? "true" : "false"; return {};
    case json::kind::int64: write_integer(out, value.get_int64()); return {};
    case json::kind::uint64: write_integer(out, value.get_uint64()); return {};
    case json::kind::double_: write_json_double(out, value.get_double()); return {};
    case json::kind::string: write_string(out, view_of(value.get_string())); return {};
    case json::kind::array: out.push_back('['); return {nullptr, &value.get_array()};
    case json::kind::object: out.push_back('{'); return {&value.get_object(), nullptr};
  }
  return {};
}

struct WriteFrame {
  Container container;
  // This stays empty in stored order. An empty object in sorted order also leaves it empty, which
  // is harmless because its size is 0.
  std::vector<const json::key_value_pair*> sorted;  // sorted order only
  std::size_t next = 0;
};

WriteFrame open_frame(Container container, JsonKeyOrder order) {
  WriteFrame frame{container, {}, 0};
  if (container.object != nullptr && order == JsonKeyOrder::sorted) {
    frame.sorted.reserve(container.object->size());
    for (const auto& member : *container.object) frame.sorted.push_back(&member);
    std::sort(frame.sorted.begin(), frame.sorted.end(), [](const auto* a, const auto* b) {
      return view_of(a->key()) < view_of(b->key());
    });
  }
  return frame;
}

}  // namespace

void write_json(std::string& out, const json::value& value, JsonKeyOrder order) {
  const Container root = write_value_head(out, value);
  if (root.object == nullptr && root.array == nullptr) return;
  std::vector<WriteFrame> frames;
  frames.push_back(open_frame(root, order));
  while (!frames.empty()) {
    WriteFrame& frame = frames.back();
    const json::value* child = nullptr;
    if (const json::object* object = frame.container.object) {
      if (frame.next == object->size()) {
        out.push_back('}');
        frames.pop_back();
        continue;
      }
      // The object's iterator is random access, so begin()[next] reaches the next member in stored
      // order directly.
      const json::key_value_pair& member =
          frame.sorted.empty() ? object->begin()[frame.next] : *frame.sorted[frame.next];
      // A comma goes before every member except the first. The same rule is used for array
      // elements below.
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
    // The index must advance before the push below, because push_back may reallocate `frames`.
    // After that, `frame` can no longer be written through.
    ++frame.next;
    // `frame` may dangle after the push below; it is not used again in this round.
    const Container opened = write_value_head(out, *child);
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

// Objects already in order are skipped by the is_sorted check, so a sorted value costs one pass
// and no rebuild.
void sort_keys_deep(json::value& root) {
  std::vector<json::value*> pending{&root};
  while (!pending.empty()) {
    json::value* v = pending.back();
    pending.pop_back();
    if (auto* object = v->if_object()) {
      const auto by_key = [](const json::key_value_pair& a, const json::key_value_pair& b) {
        return view_of(a.key()) < view_of(b.key());
      };
      if (!std::is_sorted(object->begin(), object->end(), by_key)) {
        std::vector<json::key_value_pair*> members;
        members.reserve(object->size());
        for (auto& member : *object) members.push_back(&member);
        std::sort(members.begin(), members.end(), [&](const auto* a, const auto* b) { return by_key(*a, *b); });
        // The rebuilt object uses the old one's storage, and values are moved out of it. The
        // member pointers stay valid until the assignment replaces the old object.
        json::object sorted(object->storage());
        sorted.reserve(object->size());
        for (auto* member : members) sorted.emplace(member->key(), std::move(member->value()));
        *object = std::move(sorted);
      }
      // Children are pushed only after the object has been replaced, so the pointers refer to the
      // rebuilt object's values and not the ones moved from.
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
      // Members are erased before the children are pushed, so a removed value is never walked.
      // Naming a key twice in `keys` makes the second erase find nothing.
      for (const std::string_view key : keys) object->stable_erase(json::string_view(key.data(), key.size()));
      for (auto& member : *object) pending.push_back(&member.value());
    } else if (auto* array = v->if_array()) {
      for (auto& element : *array) pending.push_back(&element);
    }
  }
}

}  // namespace kivra
