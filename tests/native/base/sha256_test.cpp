/*
 * Checks the one-shot sha256_hex, the digest bytes through hex_lower, and the incremental Sha256
 * hasher against known digests, including an empty message and a million-byte one.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace kivra {
namespace {

// FIPS 180-4 / NIST example messages.
struct Vector {
  std::string message;
  std::string_view hex;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, MatchesTheStandardVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.hex);
    EXPECT_EQ(sha256_hex(v.message), v.hex);
    EXPECT_EQ(hex_lower(sha256(v.message)), v.hex);
  }
}

TEST(Sha256, PiecesGiveTheSameDigestAsOneShot) {
  const std::string message = kVectors[2].message;
  // The 56-byte message is split at every point from 0 to 56, so empty first and last pieces are
  // covered, and the hasher is moved between the two updates to show its buffered state goes with
  // it.
  for (std::size_t split = 0; split <= message.size(); ++split) {
    SCOPED_TRACE(split);
    Sha256 hasher;
    hasher.update(std::string_view(message).substr(0, split));
    Sha256 moved = std::move(hasher);
    moved.update(std::string_view(message).substr(split));
    EXPECT_EQ(hex_lower(std::move(moved).finish()), kVectors[2].hex);
  }
}

}  // namespace
}  // namespace kivra
