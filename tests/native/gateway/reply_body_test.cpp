#include "gateway/reply_body.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "base/base64.h"

namespace kivra::gateway {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kCap = 26214400;
constexpr std::size_t kRun = Base64TextBody::kPiece;

// Hands `bytes` to the body as the exchange does: into the room it offers, piece by piece.
void feed(Base64TextBody& body, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto room = body.room();
    const std::size_t piece = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), piece);
    body.commit(piece);
    bytes.remove_prefix(piece);
  }
}

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + (i >> 9)) & 0xFF);
  return bytes;
}

// Full runs go to the helpers while at most three wait; the others are encoded in place. A body dropped
// while its runs wait (its exchange abandoned) leaves the jobs memory of their own to work in.
TEST(Base64TextBodyTest, QueuedEncodingOutlivesAnAbandonedBody) {
  asio::io_context helpers;
  {
    Base64TextBody body(kCap, 5 * kRun, "image/png", helpers.get_executor());
    feed(body, patterned(5 * kRun));
  }
  EXPECT_EQ(helpers.run(), 3u);
}

// The text is complete only once every queued run has been encoded: finish() waits for the helpers.
TEST(Base64TextBodyTest, FinishWaitsForQueuedRuns) {
  asio::io_context helpers;
  async::Runtime runtime(1, 1);
  const std::string bytes = patterned(5 * kRun + 2);
  Base64TextBody body(kCap, bytes.size(), "audio/ogg", helpers.get_executor());
  feed(body, bytes);
  auto text = std::make_shared<std::optional<Result<JsonText>>>();
  auto task = runtime.spawn([](Base64TextBody& b, std::shared_ptr<std::optional<Result<JsonText>>> out)
                                -> asio::awaitable<void> { *out = co_await b.finish(); }(body, text));
  // A task started after it on the one lane ends once it has run up to its wait.
  (void)runtime.block_on([]() -> asio::awaitable<bool> { co_return true; }());
  EXPECT_FALSE(task.finished());
  EXPECT_EQ(helpers.run(), 3u);
  (void)runtime.block_on(task.wait());
  ASSERT_TRUE(text->has_value());
  ASSERT_TRUE(text->value().has_value());
  EXPECT_TRUE(text->value()->view() ==
              R"({"bytes_base64":")" + encode_base64_standard(bytes) + R"(","content_type":"audio/ogg"})");
}

}  // namespace
}  // namespace kivra::gateway
