#include "base/json_text.h"

#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "base/json_parse.h"
#include "base/json_write.h"

namespace kivra {
namespace json = boost::json;

// ---- JsonText ---------------------------------------------------------------------------------------

namespace {

constexpr std::size_t kPage = 4096;

std::size_t round_to_pages(std::size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

}  // namespace

JsonText::JsonText(std::string_view text, const MemoryMapper& memory) : memory_(&memory) { append(text); }

JsonText::JsonText(JsonText&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      front_(std::exchange(other.front_, 0)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)),
      memory_(other.memory_) {}

JsonText& JsonText::operator=(JsonText&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::exchange(other.block_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    front_ = std::exchange(other.front_, 0);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
    memory_ = other.memory_;
  }
  return *this;
}

JsonText::~JsonText() { release(); }

void JsonText::release() noexcept {
  if (block_ == nullptr) return;
  if (mapped_) {
    memory_->unmap(block_, capacity_);
  } else {
    std::free(block_);
  }
  block_ = nullptr;
  capacity_ = front_ = size_ = 0;
  mapped_ = false;
}

bool JsonText::grow_to(std::size_t capacity) {
  const bool fresh = block_ == nullptr;
  const std::size_t used = fresh ? 0 : front_ + size_;
  if (capacity < kMappedFrom) {
    // Stays on the heap; realloc keeps the front room and the text.
    void* bigger = std::realloc(block_, capacity);
    if (bigger == nullptr) return false;
    block_ = static_cast<char*>(bigger);
  } else if (mapped_) {
    capacity = round_to_pages(capacity);
    char* moved = memory_->remap(block_, capacity_, capacity);
    if (moved == nullptr) return false;
    block_ = moved;
  } else {
    capacity = round_to_pages(capacity);
    char* mapping = memory_->map(capacity);
    if (mapping == nullptr) return false;
    if (used > 0) std::memcpy(mapping, block_, used);
    std::free(block_);
    block_ = mapping;
    mapped_ = true;
  }
  if (fresh) front_ = kFrontRoom;
  capacity_ = capacity;
  return true;
}

bool JsonText::reserve_more(std::size_t bytes) {
  const std::size_t front = block_ == nullptr ? kFrontRoom : front_;
  const std::size_t needed = front + size_ + bytes;
  if (needed <= capacity_) return true;
  return grow_to(std::max({needed, capacity_ + capacity_ / 2, std::size_t{256}}));
}

char* JsonText::extend(std::size_t bytes) {
  if (!reserve_more(bytes)) return nullptr;
  char* const start = block_ + front_ + size_;
  size_ += bytes;
  return start;
}

void JsonText::append(std::string_view text) {
  if (text.empty()) return;
  if (!reserve_more(text.size())) throw std::bad_alloc();
  std::memcpy(block_ + front_ + size_, text.data(), text.size());
  size_ += text.size();
}

void JsonText::append(char c) { append(std::string_view(&c, 1)); }

void JsonText::prepend(std::string_view text) {
  if (text.size() > front_) {
    // Rare: more than the front room. Make the room, then move the text up once.
    const std::size_t shift = text.size() - front_;
    if (!reserve_more(shift)) throw std::bad_alloc();
    std::memmove(block_ + front_ + shift, block_ + front_, size_);
    front_ += shift;
  }
  front_ -= text.size();
  std::memcpy(block_ + front_, text.data(), text.size());
  size_ += text.size();
}

void JsonText::truncate(std::size_t size) noexcept { size_ = std::min(size, size_); }

// ---- JsonTextWriter ---------------------------------------------------------------------------------

namespace {

// One member of an object still open: its key and where `"key":value` lies in the text.
struct Member {
  std::string key;
  std::size_t start = 0;
  std::size_t end = 0;
};

// An array or object still open.
struct Frame {
  bool object = false;
  std::size_t written = 0;       // members or elements written so far
  std::vector<Member> members;   // objects only, in the order they arrived
};

// Writes parser events as compact text. Accepts exactly what base/json_parse.cpp's builder accepts: the
// same size limits, and numbers that overflow a double refused.
class TextHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  TextHandler(std::span<const std::string_view> removed_keys, const MemoryMapper& memory)
      : removed_(removed_keys), out_(memory) {}

  JsonText& text() { return out_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) { return open(true); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code&) { return open(false); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skipped_ == 0) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skipped_ > 0) return true;
    key_.append(s.data(), s.size());
    if (std::find(removed_.begin(), removed_.end(), std::string_view(key_)) != removed_.end()) {
      skip_value_ = true;
      key_.clear();
      return true;
    }
    Frame& frame = frames_.back();
    if (frame.written++ > 0) out_.append(',');
    Member member{std::move(key_), out_.size(), 0};
    key_.clear();
    scratch_.assign(1, '"');
    append_json_escaped(scratch_, member.key);
    scratch_ += "\":";
    out_.append(scratch_);
    frame.members.push_back(std::move(member));
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (skipped_ > 0 || skip_value_) return true;
    if (!in_string_) {
      begin_value();
      out_.append('"');
      in_string_ = true;
    }
    append_escaped(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t size, json::error_code& ec) {
    if (skipping_scalar()) return true;
    on_string_part(s, size, ec);
    out_.append('"');
    in_string_ = false;
    end_value();
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number_.clear();
    if (skipping_scalar()) return true;
    write_integer(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    if (skipping_scalar()) return true;
    write_integer(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code& ec) {
    // Refused wherever it stands, a removed member's value included, as when a value is built.
    if (!std::isfinite(d)) {
      ec = json::error::exponent_overflow;
      return false;
    }
    number_.append(s.data(), s.size());
    const double value = correctly_rounded_double(number_, d);
    number_.clear();
    if (skipping_scalar()) return true;
    scratch_.clear();
    write_json_double(scratch_, value);
    write_scalar(scratch_);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    if (!skipping_scalar()) write_scalar(b ? "true" : "false");
    return true;
  }
  bool on_null(json::error_code&) {
    if (!skipping_scalar()) write_scalar("null");
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Whether the scalar just read belongs to a removed member (and is dropped).
  bool skipping_scalar() {
    if (skipped_ > 0) return true;
    if (!skip_value_) return false;
    skip_value_ = false;
    return true;
  }

  // A value starts: in an array, after a comma unless it is the first element.
  void begin_value() {
    if (frames_.empty()) return;
    Frame& frame = frames_.back();
    if (!frame.object && frame.written++ > 0) out_.append(',');
  }
  // A value ended: in an object, its member ends here.
  void end_value() {
    if (frames_.empty()) return;
    Frame& frame = frames_.back();
    if (frame.object) frame.members.back().end = out_.size();
  }

  void write_scalar(std::string_view text) {
    begin_value();
    out_.append(text);
    end_value();
  }

  template <typename Integer>
  void write_integer(Integer n) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    write_scalar(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
  }

  void append_escaped(json::string_view s) {
    scratch_.clear();
    append_json_escaped(scratch_, std::string_view(s.data(), s.size()));
    out_.append(scratch_);
  }

  bool open(bool object) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    if (skip_value_) {
      skip_value_ = false;
      skipped_ = 1;
      return true;
    }
    begin_value();
    out_.append(object ? '{' : '[');
    frames_.push_back(Frame{object, 0, {}});
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    Frame& frame = frames_.back();
    if (frame.object) order_members(frame.members);
    out_.append(frame.object ? '}' : ']');
    frames_.pop_back();
    end_value();
    return true;
  }

  // Rewrites the members of the object just read in ascending key order, keeping the last of a repeated
  // key. Nothing moves when they arrived that way (the usual case).
  void order_members(std::vector<Member>& members) {
    if (members.empty()) return;
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
    // Of equal keys the stable order holds the last arrival last; keep that one.
    std::size_t kept = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (k + 1 < order.size() && members[order[k]].key == members[order[k + 1]].key) continue;
      order[kept++] = order[k];
    }
    order.resize(kept);
    bool in_place = order.size() == members.size();
    for (std::size_t k = 0; in_place && k < order.size(); ++k) in_place = order[k] == k;
    if (in_place) return;
    const std::size_t base = members.front().start;
    JsonText copy(out_.view().substr(base));
    out_.truncate(base);
    for (std::size_t k = 0; k < order.size(); ++k) {
      const Member& member = members[order[k]];
      if (k > 0) out_.append(',');
      out_.append(copy.view().substr(member.start - base, member.end - member.start));
    }
  }

  std::span<const std::string_view> removed_;
  JsonText out_;
  std::vector<Frame> frames_;
  std::string key_;         // the key being read
  std::string number_;      // the text of the number being read
  std::string scratch_;     // escapes and number forms on their way into the text
  bool in_string_ = false;  // a string's opening quote is written, its closing one not yet
  bool skip_value_ = false; // the next value belongs to a removed member
  std::size_t skipped_ = 0; // depth inside a removed member's array or object
};

}  // namespace

struct JsonTextWriter::State {
  State(std::span<const std::string_view> removed, const MemoryMapper& memory)
      : parser(strict_json_options(), removed, memory), memory(memory) {}
  json::basic_parser<TextHandler> parser;
  const MemoryMapper& memory;  // the text's
  bool refused = false;
  bool any = false;
};

JsonTextWriter::JsonTextWriter(std::span<const std::string_view> removed_keys, const MemoryMapper& memory)
    : state_(std::make_unique<State>(removed_keys, memory)) {}
JsonTextWriter::JsonTextWriter(JsonTextWriter&&) noexcept = default;
JsonTextWriter& JsonTextWriter::operator=(JsonTextWriter&&) noexcept = default;
JsonTextWriter::~JsonTextWriter() = default;

namespace {

bool only_white_space(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace

bool JsonTextWriter::reserve(std::size_t bytes) {
  return !state_->refused && state_->parser.handler().text().reserve_more(bytes);
}

bool JsonTextWriter::write(std::string_view piece) {
  if (state_->refused) return false;
  if (piece.empty()) return true;
  state_->any = true;
  auto& parser = state_->parser;
  try {
    std::size_t used = 0;
    json::error_code ec;
    if (!parser.done()) used = parser.write_some(true, piece.data(), piece.size(), ec);
    // After the one value only white space may follow.
    if (ec || (used < piece.size() && !(parser.done() && only_white_space(piece.substr(used))))) {
      state_->refused = true;
    }
  } catch (const std::exception&) {
    // Only allocation failures get here; the text is refused like one that cannot be held.
    state_->refused = true;
  }
  if (state_->refused) parser.handler().text() = JsonText(state_->memory);
  return !state_->refused;
}

std::optional<JsonText> JsonTextWriter::finish() {
  if (state_->refused || !state_->any) return std::nullopt;
  auto& parser = state_->parser;
  if (!parser.done()) {
    try {
      json::error_code ec;
      parser.write_some(false, "", 0, ec);
      if (ec || !parser.done()) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::move(parser.handler().text());
}

std::optional<JsonText> write_json_text(std::string_view input, std::span<const std::string_view> removed_keys) {
  JsonTextWriter writer(removed_keys);
  if (!writer.write(input)) return std::nullopt;
  return writer.finish();
}

}  // namespace kivra
