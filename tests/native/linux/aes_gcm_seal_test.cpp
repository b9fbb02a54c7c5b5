// The sealed form outlives the program that wrote it: a vault sealed today must open after any later
// change to this code, and nothing sealed may open with another key, other associated data or a changed
// byte.
#include "platform/linux/aes_gcm_seal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "platform/linux/random_source.h"

namespace kivra::platform::linux_host {
namespace {

constexpr std::string_view kAssociatedData = "ru.tovin.messenger.virk.session.v1:origin-test";
constexpr std::string_view kPlaintext = R"({"refresh_token":"h.p.s"})";

std::vector<std::byte> bytes_of(std::string_view text) {
  const auto view = byte_view(text);
  return {view.begin(), view.end()};
}

std::vector<std::byte> from_hex(std::string_view hex) {
  std::vector<std::byte> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::byte>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Hands out the bytes it was given, in order, then fails; with none, it fails at once.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {}

  IoResult<void> fill(std::span<std::byte> out) override {
    if (out.size() > bytes_.size() - used_) return fail(IoError::from_errno(EIO, "no random bytes left"));
    for (auto& b : out) b = bytes_[used_++];
    return {};
  }

 private:
  std::vector<std::byte> bytes_;
  std::size_t used_ = 0;
};

SealingKey key_of(std::byte fill) {
  SealingKey key{};
  key.fill(fill);
  return key;
}

TEST(AesGcmSeal, OpensOnlyWithItsKeyAndAssociatedData) {
  const SealingKey key = key_of(std::byte{7});
  const auto system = make_system_random_source();
  for (const std::string_view plaintext : {kPlaintext, std::string_view()}) {
    SCOPED_TRACE(plaintext.size());
    const auto sealed = seal_aes256gcm(key, byte_view(plaintext), kAssociatedData, *system);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(sealed->size(), kSealedOverheadBytes + plaintext.size());
    EXPECT_EQ((*sealed)[0], kSealedVersion);
    EXPECT_EQ(open_aes256gcm(key, *sealed, kAssociatedData), bytes_of(plaintext));
    EXPECT_EQ(open_aes256gcm(key, *sealed, "ru.tovin.messenger.virk.session.v1:origin-other"),
              std::unexpected(ProtectionError::corrupt));
    EXPECT_EQ(open_aes256gcm(key, *sealed, ""), std::unexpected(ProtectionError::corrupt));
    EXPECT_EQ(open_aes256gcm(key_of(std::byte{8}), *sealed, kAssociatedData),
              std::unexpected(ProtectionError::corrupt));
  }
  // A fresh nonce each time: the same plaintext never seals to the same blob.
  EXPECT_NE(seal_aes256gcm(key, byte_view(kPlaintext), kAssociatedData, *system),
            seal_aes256gcm(key, byte_view(kPlaintext), kAssociatedData, *system));
}

TEST(AesGcmSeal, RefusesEveryChangedByteAndEveryChangedLength) {
  const SealingKey key = key_of(std::byte{1});
  const auto system = make_system_random_source();
  const auto sealed = seal_aes256gcm(key, byte_view(kPlaintext), kAssociatedData, *system);
  ASSERT_TRUE(sealed.has_value());

  for (std::size_t i = 0; i < sealed->size(); ++i) {
    SCOPED_TRACE(i);
    auto changed = *sealed;
    changed[i] ^= std::byte{0x01};
    EXPECT_EQ(open_aes256gcm(key, changed, kAssociatedData), std::unexpected(ProtectionError::corrupt));
  }
  auto shorter = *sealed;
  shorter.pop_back();
  auto longer = *sealed;
  longer.push_back(std::byte{0});
  const std::vector<std::byte> too_short(kSealedOverheadBytes - 1, std::byte{1});
  for (const auto& blob : {shorter, longer, too_short, std::vector<std::byte>()}) {
    SCOPED_TRACE(blob.size());
    EXPECT_EQ(open_aes256gcm(key, blob, kAssociatedData), std::unexpected(ProtectionError::corrupt));
  }
}

// AES-256-GCM's published test case with associated data (key feffe992...08 twice, IV cafebabe...88):
// the blob is exactly version 1, the nonce, the ciphertext and the tag, in that order.
TEST(AesGcmSeal, SealsAKnownAnswerInTheStoredLayout) {
  SealingKey key{};
  const auto key_bytes = from_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  const auto nonce = from_hex("cafebabefacedbaddecaf888");
  const auto plaintext = from_hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b39");
  const auto associated_data = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const std::string_view associated_text(reinterpret_cast<const char*>(associated_data.data()), associated_data.size());
  const auto expected = from_hex(
      "01"
      "cafebabefacedbaddecaf888"
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
      "bcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");

  ScriptedRandom random(nonce);
  EXPECT_EQ(seal_aes256gcm(key, plaintext, associated_text, random), expected);
  EXPECT_EQ(open_aes256gcm(key, expected, associated_text), plaintext);
}

TEST(AesGcmSeal, FailsAsUnavailableWithoutRandomness) {
  ScriptedRandom random({});
  EXPECT_EQ(seal_aes256gcm(key_of(std::byte{1}), byte_view(kPlaintext), kAssociatedData, random),
            std::unexpected(ProtectionError::unavailable));
}

}  // namespace
}  // namespace kivra::platform::linux_host
