#include "base/json_text.h"

#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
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

// A stretch of the text as it arrived, [begin, end).
struct Run {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A closed array or object whose text is not in its final order yet. Its text still stands between
// `begin` and `end` as it arrived; an object out of order keeps its members as runs of that text in key
// order (of a repeated key only the last), and every pending one inside it is written in its own order
// when it is. The pending ones inside it come just before it in the writer's list, its whole nest from
// `first_inner` on: they were closed before it, in the order of the text.
struct Pending {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t first_run = 0;    // its runs are the writer's runs [first_run, first_run + runs)
  std::size_t runs = 0;         // 0: its text stands in order as it is (an array, an object in order)
  std::size_t first_inner = 0;  // the pending ones inside it: the writer's list from here to itself
};

// An array or object still open.
struct Frame {
  bool object = false;
  bool in_order = true;          // objects: every key so far above the one before it
  std::size_t begin = 0;         // where its '{' or '[' is in the text
  std::size_t written = 0;       // members or elements written so far
  std::vector<Member> members;   // objects only, in the order they arrived
  std::size_t first_pending = 0;  // pending ones inside it start here in the writer's list
  std::size_t first_run = 0;      // and their runs here
  std::size_t copied_inside = 0;  // bytes inside it that were copied once already to be put in order
  unsigned copies_inside = 0;     // the most times any byte inside it was copied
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
  std::size_t reordered_bytes() const { return reordered_; }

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
    if (frame.in_order && !frame.members.empty() && !(frame.members.back().key < key_)) frame.in_order = false;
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
    Frame frame;
    frame.object = object;
    frame.begin = out_.size();
    frame.first_pending = pending_.size();
    frame.first_run = runs_.size();
    out_.append(object ? '{' : '[');
    frames_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    Frame& frame = frames_.back();
    out_.append(frame.object ? '}' : ']');
    const Settled settled = settle(frame, frames_.size() == 1);
    frames_.pop_back();
    if (!frames_.empty()) {
      Frame& parent = frames_.back();
      parent.copied_inside += settled.copied;
      parent.copies_inside = std::max(parent.copies_inside, settled.copies);
    }
    end_value();
    return true;
  }

  // What a closed array or object leaves to the one around it: how many of its bytes were copied once
  // already to be put in order, and the most times any of them was.
  struct Settled {
    std::size_t copied = 0;
    unsigned copies = 0;
  };

  // Puts the array or object just closed (the end of the text) in order, now or later.
  //
  // Members are put in order by copying the object's text aside and writing its runs back in key order.
  // Done at every object out of order by itself, a byte deep inside objects out of order would be copied
  // once per level. So an object, and an array or object holding pending ones, is written in its order
  // now only when that copies mostly bytes never copied before (at least a quarter of it), or bytes
  // copied fewer than kCopiesAgain times each; otherwise it is left pending and written as part of the one
  // around it, and the outermost one is written at its end whatever it holds. The bytes copied in all
  // stay within (4 + kCopiesAgain + 1) per byte of text: a copy of the first kind is paid for by the bytes
  // it copies for the first time, each such byte paying at most 4; one of the second kind copies each
  // byte at most kCopiesAgain times; the outermost copies each byte once more. Small objects out of order
  // one inside another, as replies have them, are written at once, so the pending ones stay few.
  Settled settle(const Frame& frame, bool outermost) {
    const bool reorder = frame.object && !frame.in_order;
    if (!reorder && pending_.size() == frame.first_pending) return {frame.copied_inside, frame.copies_inside};
    Pending pending{frame.begin, out_.size(), runs_.size(), 0, frame.first_pending};
    if (reorder) pending.runs = add_runs(frame.members);
    pending_.push_back(pending);
    const std::size_t size = pending.end - pending.begin;
    const std::size_t fresh = size - std::min(size, frame.copied_inside);
    if (!outermost && fresh * kFreshShare < size && frame.copies_inside >= kCopiesAgain) {
      return {frame.copied_inside, frame.copies_inside};
    }
    write_last_pending(frame);
    return {out_.size() - frame.begin, frame.copies_inside + 1};
  }

  // Adds the runs of an object's members in ascending key order, of a repeated key the last, members
  // that follow each other in the text as one run; answers how many.
  std::size_t add_runs(const std::vector<Member>& members) {
    order_.resize(members.size());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
    const std::size_t first = runs_.size();
    for (std::size_t k = 0; k < order_.size(); ++k) {
      // Of equal keys the stable order holds the last arrival last; keep that one.
      if (k + 1 < order_.size() && members[order_[k]].key == members[order_[k + 1]].key) continue;
      const Member& member = members[order_[k]];
      if (runs_.size() > first && runs_.back().end + 1 == member.start) {
        runs_.back().end = member.end;  // the next member in the text, after its comma
      } else {
        runs_.push_back({member.start, member.end});
      }
    }
    return runs_.size() - first;
  }

  // Writes the pending one added last (the array or object just closed, `frame`, at the end of the text)
  // in its final order, with every pending one inside it, over its text as it arrived, and forgets them.
  // The text never grows: a dropped member and its comma only shorten it.
  void write_last_pending(const Frame& frame) {
    const std::size_t size = out_.size() - frame.begin;
    JsonText large;
    std::string_view arrived;
    if (size < JsonText::kMappedFrom) {
      copy_.assign(out_.view().substr(frame.begin));
      arrived = copy_;
    } else {
      large = JsonText(out_.view().substr(frame.begin));
      arrived = large.view();
    }
    reordered_ += size;
    out_.truncate(frame.begin);
    write_pending(pending_.size() - 1, arrived, frame.begin);
    pending_.resize(frame.first_pending);
    runs_.resize(frame.first_run);
  }

  // Appends the text of pending_[index] in its final order; `arrived` holds the text as it arrived from
  // position `origin` on, and covers it. Recurses once per level of pending ones inside, so at most as
  // deep as the nesting limit.
  void write_pending(std::size_t index, std::string_view arrived, std::size_t origin) {
    const Pending pending = pending_[index];
    // The pending ones right inside it, in the order of the text: the last one before it, then the one
    // before that one's own nest, and so on.
    std::vector<std::size_t> inner;
    for (std::size_t k = index; k > pending.first_inner;) {
      --k;
      inner.push_back(k);
      k = pending_[k].first_inner;
    }
    std::reverse(inner.begin(), inner.end());
    const auto write_run = [&](std::size_t from, std::size_t to) {
      auto next = std::lower_bound(inner.begin(), inner.end(), from,
                                   [&](std::size_t k, std::size_t at) { return pending_[k].begin < at; });
      for (; next != inner.end() && pending_[*next].begin < to; ++next) {
        out_.append(arrived.substr(from - origin, pending_[*next].begin - from));
        write_pending(*next, arrived, origin);
        from = pending_[*next].end;
      }
      out_.append(arrived.substr(from - origin, to - from));
    };
    if (pending.runs == 0) {
      write_run(pending.begin, pending.end);
      return;
    }
    out_.append('{');
    for (std::size_t r = 0; r < pending.runs; ++r) {
      if (r > 0) out_.append(',');
      const Run run = runs_[pending.first_run + r];
      write_run(run.begin, run.end);
    }
    out_.append('}');
  }

  // An object written in its order at once needs at least this share of bytes never copied (1 in 4)...
  static constexpr std::size_t kFreshShare = 4;
  // ... or holds only bytes copied fewer times than this.
  static constexpr unsigned kCopiesAgain = 4;

  std::span<const std::string_view> removed_;
  JsonText out_;
  std::vector<Frame> frames_;
  std::string key_;         // the key being read
  std::string number_;      // the text of the number being read
  std::string scratch_;     // escapes and number forms on their way into the text
  bool in_string_ = false;  // a string's opening quote is written, its closing one not yet
  bool skip_value_ = false; // the next value belongs to a removed member
  std::size_t skipped_ = 0; // depth inside a removed member's array or object
  std::vector<Pending> pending_;     // closed, not yet in order; innermost first (see Pending)
  std::vector<Run> runs_;            // the runs of the pending objects
  std::vector<std::size_t> order_;   // an object's members in key order, while its runs are made
  std::string copy_;                 // a small text copied aside while it is written in order
  std::size_t reordered_ = 0;        // bytes copied aside so far
};

}  // namespace

// Boost.JSON before 1.82 overruns its 4 KiB string buffer when a piece ends inside a UTF-8 character
// and the next piece holds more than that buffer's worth of the same string (boostorg/json#876): a
// debug build stops on an assertion, a release build writes past the buffer on the stack and corrupts
// the text. The parser is therefore given whole characters only: the bytes of a character a piece ends
// inside are held back and go in front of the next piece. This goes once the build requires Boost 1.82.
namespace split_character_workaround {

// How many bytes the sequence led by `lead` has; 1 for a byte that leads none (ASCII, a continuation
// byte, or a byte UTF-8 never uses, which the parser refuses wherever it stands).
std::size_t sequence_length(char lead) {
  const auto byte = static_cast<unsigned char>(lead);
  if (byte >= 0xF0) return 4;
  if (byte >= 0xE0) return 3;
  if (byte >= 0xC0) return 2;
  return 1;
}

// How many bytes at the end of `text` begin a sequence that does not end within it (0 to 3).
std::size_t unfinished_tail(std::string_view text) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
    const char byte = text[text.size() - back];
    if ((static_cast<unsigned char>(byte) & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return sequence_length(byte) > back ? back : 0;
  }
  return 0;
}

}  // namespace split_character_workaround

struct JsonTextWriter::State {
  State(std::span<const std::string_view> removed, const MemoryMapper& memory)
      : parser(strict_json_options(), removed, memory), memory(memory) {}
  // Gives `piece` to the parser; false once the text is refused.
  bool feed(std::string_view piece);

  json::basic_parser<TextHandler> parser;
  const MemoryMapper& memory;  // the text's
  bool refused = false;
  bool any = false;
  std::array<char, 4> held{};  // the start of a character the last piece ended inside
  std::size_t held_size = 0;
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

bool JsonTextWriter::State::feed(std::string_view piece) {
  if (piece.empty()) return true;
  try {
    std::size_t used = 0;
    json::error_code ec;
    if (!parser.done()) used = parser.write_some(true, piece.data(), piece.size(), ec);
    // After the one value only white space may follow.
    if (ec || (used < piece.size() && !(parser.done() && only_white_space(piece.substr(used))))) {
      refused = true;
    }
  } catch (const std::exception&) {
    // Only allocation failures get here; the text is refused like one that cannot be held.
    refused = true;
  }
  if (refused) parser.handler().text() = JsonText(memory);
  return !refused;
}

bool JsonTextWriter::write(std::string_view piece) {
  using namespace split_character_workaround;
  if (state_->refused) return false;
  if (piece.empty()) return true;
  state_->any = true;
  auto& held = state_->held;
  auto& held_size = state_->held_size;
  if (held_size > 0) {
    // The held character is completed from the front of this piece and given on its own.
    const std::size_t taken = std::min(sequence_length(held[0]) - held_size, piece.size());
    std::copy_n(piece.data(), taken, held.data() + held_size);
    held_size += taken;
    piece.remove_prefix(taken);
    if (held_size < sequence_length(held[0])) return true;
    held_size = 0;
    if (!state_->feed({held.data(), sequence_length(held[0])})) return false;
  }
  const std::size_t tail = unfinished_tail(piece);
  std::copy_n(piece.end() - tail, tail, held.data());
  held_size = tail;
  return state_->feed(piece.substr(0, piece.size() - tail));
}

std::optional<JsonText> JsonTextWriter::finish() {
  if (state_->refused || !state_->any) return std::nullopt;
  // A character the last piece ended inside is given as it is: the parser refuses it.
  if (!state_->feed({state_->held.data(), std::exchange(state_->held_size, 0)})) return std::nullopt;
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

std::size_t JsonTextWriter::reordered_bytes() const { return state_->parser.handler().reordered_bytes(); }

std::optional<JsonText> write_json_text(std::string_view input, std::span<const std::string_view> removed_keys) {
  JsonTextWriter writer(removed_keys);
  if (!writer.write(input)) return std::nullopt;
  return writer.finish();
}

}  // namespace kivra
