#include "gateway/reply_body.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/async/notify.h"
#include "base/base64.h"
#include "base/mapped_memory.h"

namespace kivra::gateway {
namespace {

// The first allocation for a body of undeclared length.
constexpr std::size_t kInitialBodyCapacity = 16 * 1024;

}  // namespace

void BodyBuffer::reserve(std::size_t bytes) {
  if (bytes > capacity_) grow(std::min(bytes, limit_));
}

std::span<char> BodyBuffer::room() {
  if (size_ == capacity_) grow(std::min(std::max(capacity_ * 2, kInitialBodyCapacity), limit_));
  return {data_.get() + size_, capacity_ - size_};
}

void BodyBuffer::grow(std::size_t capacity) {
  std::unique_ptr<char[]> bigger(new char[capacity]);
  if (size_ > 0) std::copy_n(data_.get(), size_, bigger.get());
  data_ = std::move(bigger);
  capacity_ = capacity;
}

JsonTextBody::JsonTextBody(std::size_t cap, std::span<const std::string_view> removed_keys,
                           const MemoryMapper& memory)
    : limit_(cap + 1), chunk_(new char[kChunk]), writer_(removed_keys, memory) {}

void JsonTextBody::commit(std::size_t bytes) {
  size_ += bytes;
  (void)writer_.write(std::string_view(chunk_.get(), bytes));  // a refusal is reported by finish()
}

Result<JsonText> JsonTextBody::finish() {
  if (size_ == 0) return JsonText("null");
  auto text = writer_.finish();
  if (!text) return fail(Code::invalid_gateway_response);
  return std::move(*text);
}

Base64Body::Base64Body(std::size_t cap) : limit_(cap + 1), chunk_(new char[kChunk]) {}

void Base64Body::reserve(std::size_t bytes) {
  text_.reserve(base64_standard_length(bytes));
  prefer_huge_pages(text_.data(), text_.capacity());
}

void Base64Body::commit(std::size_t bytes) {
  const std::span<const std::byte> in = byte_view(std::string_view(chunk_.get(), bytes));
  size_ += bytes;
  std::size_t used = 0;
  if (carried_ > 0) {
    while (carried_ < 3 && used < bytes) carry_[carried_++] = in[used++];
    if (carried_ < 3) return;
    append(carry_);
    carried_ = 0;
  }
  const std::size_t whole = (bytes - used) / 3 * 3;
  append(in.subspan(used, whole));
  used += whole;
  while (used < bytes) carry_[carried_++] = in[used++];
}

boost::json::string Base64Body::finish() {
  append(std::span<const std::byte>(carry_).first(carried_));
  carried_ = 0;
  return std::move(text_);
}

void Base64Body::append(std::span<const std::byte> bytes) {
  const std::size_t characters = base64_standard_length(bytes.size());
  if (characters == 0) return;
  if (text_.capacity() - text_.size() < characters) {
    text_.reserve(std::max(text_.size() + characters, text_.capacity() * 2));
    prefer_huge_pages(text_.data() + text_.size(), text_.capacity() - text_.size());
  }
  encode_base64_standard_into(bytes, text_.data() + text_.size());
  text_.grow(characters);
}

// ---- Base64TextBody ---------------------------------------------------------------------------------

namespace {

constexpr std::string_view kPayloadHead = R"({"bytes_base64":")";

}  // namespace

// What the reading lane shares with the helpers' jobs. `text` is sized when the body starts; from then
// on the lane writes only the last, partial piece's text and the helpers each write the 1 MiB run of
// their own piece, so no two writers touch the same bytes and the text never moves until every job has
// ended (`pending` is 0, read by the lane with acquire order after the job's release).
struct Base64TextBody::Shared {
  // `block` stays null when the system refuses the mapping.
  Shared(std::size_t piece_count, const MemoryMapper& mapper) : memory(mapper), text(mapper), pieces(piece_count) {
    if (piece_count == 0) return;
    block = memory.map(piece_count * kPiece);
    if (block == nullptr) return;
    for (std::size_t k = 1; k < piece_count; ++k) free_pieces.push_back(block + k * kPiece);
  }
  ~Shared() {
    if (block != nullptr) memory.unmap(block, pieces * kPiece);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // A piece nobody uses, or nothing.
  char* take_free_piece() {
    std::lock_guard lock(free_lock);
    if (free_pieces.empty()) return nullptr;
    char* piece = free_pieces.back();
    free_pieces.pop_back();
    return piece;
  }
  void give_back(char* piece) {
    std::lock_guard lock(free_lock);
    free_pieces.push_back(piece);
  }

  const MemoryMapper& memory;          // maps `block` and `text`
  JsonText text;
  char* base64 = nullptr;              // where the base64 text starts inside `text`
  std::size_t pieces = 0;
  char* block = nullptr;               // the pieces, one mapping of their own
  std::mutex free_lock;                // guards `free_pieces`; held only to take or give back a piece
  std::vector<char*> free_pieces;
  std::atomic<std::size_t> pending{0};  // jobs handed to the helpers and not yet ended
  async::Notify ended;                 // told by the job that brings `pending` to 0
};

Base64TextBody::Base64TextBody(std::size_t cap, std::size_t most, std::string_view content_type,
                               boost::asio::any_io_executor helpers, const MemoryMapper& memory)
    : limit_(cap + 1), most_(std::min(most, cap)), helpers_(std::move(helpers)) {
  tail_ = R"(",")";
  tail_ += R"(content_type":")";
  tail_ += content_type;
  tail_ += R"("})";
  const std::size_t pieces = std::min(kPieces, most_ / kPiece + 1);
  shared_ = std::make_shared<Shared>(pieces, memory);
  shared_->text.append(kPayloadHead);
  const std::size_t characters = base64_standard_length(most_);
  if (shared_->block == nullptr || !shared_->text.reserve_more(characters + tail_.size())) {
    shared_.reset();  // nothing to read into: see held()
    return;
  }
  piece_ = shared_->block;
  shared_->base64 = shared_->text.extend(characters);
  prefer_huge_pages(shared_->base64, characters);
}

Base64TextBody::~Base64TextBody() = default;

std::span<char> Base64TextBody::room() { return {piece_ + filled_, std::min(kPiece - filled_, limit_ - size_)}; }

void Base64TextBody::commit(std::size_t bytes) {
  size_ += bytes;
  filled_ += bytes;
  if (filled_ == kPiece) encode_full_piece();
}

void Base64TextBody::encode_full_piece() {
  char* const full = piece_;
  filled_ = 0;
  // A body past `most` is refused by finish(); nothing is written outside the text meanwhile.
  if (handed_over_ + kPiece > most_) return;
  char* const target = shared_->base64 + handed_over_ / 3 * 4;
  handed_over_ += kPiece;
  const std::span<const std::byte> raw(reinterpret_cast<const std::byte*>(full), kPiece);
  char* const next = helpers_ ? shared_->take_free_piece() : nullptr;
  if (next == nullptr) {
    // No helper or no free piece: encode here and read on into the same piece.
    encode_base64_standard_into(raw, target);
    return;
  }
  piece_ = next;
  shared_->pending.fetch_add(1, std::memory_order_relaxed);
  boost::asio::post(helpers_, [shared = shared_, raw, target] {
    encode_base64_standard_into(raw, target);
    shared->give_back(const_cast<char*>(reinterpret_cast<const char*>(raw.data())));
    if (shared->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) shared->ended.notify_one();
  });
}

boost::asio::awaitable<Result<JsonText>> Base64TextBody::finish() {
  while (shared_->pending.load(std::memory_order_acquire) > 0) co_await shared_->ended.notified();
  if (size_ > most_) co_return fail(Code::gateway_unavailable);
  const std::span<const std::byte> last(reinterpret_cast<const std::byte*>(piece_), filled_);
  encode_base64_standard_into(last, shared_->base64 + handed_over_ / 3 * 4);
  JsonText text = std::move(shared_->text);
  text.truncate(kPayloadHead.size() + base64_standard_length(size_));
  text.append(tail_);
  co_return text;
}

}  // namespace kivra::gateway
