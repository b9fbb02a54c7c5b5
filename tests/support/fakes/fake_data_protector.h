// An in-memory data protector for tests, behind the same seam as the Secret Service one. It keeps one
// key (a number) per realm, made by the first `protect`. A blob names its key and carries a digest of
// its associated data and a digest of all its bytes, so a blob opens only for the same realm key and
// associated data and only while unchanged; a removed key makes its blobs unopenable for good.
// The plaintext stands in the blob unencrypted: this checks the vault's handling, not secrecy.
// While "unavailable" is set, every call fails as a missing or locked keyring would.
// Safe to use from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.h"
#include "platform/data_protector.h"

namespace kivra::test {

class FakeDataProtector final : public platform::DataProtector {
 public:
  void set_unavailable(bool unavailable) {
    std::lock_guard lock(mutex_);
    unavailable_ = unavailable;
  }
  [[nodiscard]] bool has_key(std::string_view realm) const {
    std::lock_guard lock(mutex_);
    return keys_.contains(realm);
  }
  [[nodiscard]] int protect_calls() const {
    std::lock_guard lock(mutex_);
    return protect_calls_;
  }
  [[nodiscard]] int unprotect_calls() const {
    std::lock_guard lock(mutex_);
    return unprotect_calls_;
  }
  [[nodiscard]] int remove_key_calls() const {
    std::lock_guard lock(mutex_);
    return remove_key_calls_;
  }

  platform::ProtectionResult<std::vector<std::byte>> protect(std::string_view realm,
                                                             std::span<const std::byte> plaintext,
                                                             std::string_view associated_data) override {
    std::lock_guard lock(mutex_);
    ++protect_calls_;
    if (unavailable_) return std::unexpected(platform::ProtectionError::unavailable);
    auto key = keys_.find(realm);
    if (key == keys_.end()) key = keys_.emplace(std::string(realm), next_key_++).first;

    std::vector<std::byte> blob(kMagic.size() + sizeof(std::uint64_t));
    std::memcpy(blob.data(), kMagic.data(), kMagic.size());
    std::memcpy(blob.data() + kMagic.size(), &key->second, sizeof(std::uint64_t));
    append(blob, sha256(associated_data));
    blob.insert(blob.end(), plaintext.begin(), plaintext.end());
    append(blob, sha256(std::span<const std::byte>(blob)));
    return blob;
  }

  platform::ProtectionResult<std::vector<std::byte>> unprotect(std::string_view realm, std::span<const std::byte> blob,
                                                               std::string_view associated_data) override {
    std::lock_guard lock(mutex_);
    ++unprotect_calls_;
    if (unavailable_) return std::unexpected(platform::ProtectionError::unavailable);
    constexpr std::size_t kHead = kMagic.size() + sizeof(std::uint64_t) + sizeof(Sha256Digest);
    constexpr auto corrupt = platform::ProtectionError::corrupt;
    if (blob.size() < kHead + sizeof(Sha256Digest)) return std::unexpected(corrupt);
    const auto body = blob.first(blob.size() - sizeof(Sha256Digest));
    const auto seal = sha256(body);
    if (std::memcmp(seal.data(), blob.data() + body.size(), seal.size()) != 0) return std::unexpected(corrupt);
    if (std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0) return std::unexpected(corrupt);
    const auto key = keys_.find(realm);
    std::uint64_t key_id = 0;
    std::memcpy(&key_id, blob.data() + kMagic.size(), sizeof(key_id));
    if (key == keys_.end() || key->second != key_id) return std::unexpected(corrupt);
    const auto bound = sha256(associated_data);
    if (std::memcmp(bound.data(), blob.data() + kMagic.size() + sizeof(std::uint64_t), bound.size()) != 0) {
      return std::unexpected(corrupt);
    }
    const auto plaintext = body.subspan(kHead);
    return std::vector<std::byte>(plaintext.begin(), plaintext.end());
  }

  platform::ProtectionResult<void> remove_key(std::string_view realm) override {
    std::lock_guard lock(mutex_);
    ++remove_key_calls_;
    if (unavailable_) return std::unexpected(platform::ProtectionError::unavailable);
    if (const auto key = keys_.find(realm); key != keys_.end()) keys_.erase(key);
    return {};
  }

 private:
  static constexpr std::string_view kMagic = "FAKE";

  static void append(std::vector<std::byte>& blob, const Sha256Digest& digest) {
    blob.insert(blob.end(), digest.begin(), digest.end());
  }

  mutable std::mutex mutex_;  // guards everything below
  bool unavailable_ = false;
  std::map<std::string, std::uint64_t, std::less<>> keys_;  // realm -> key number
  std::uint64_t next_key_ = 1;
  int protect_calls_ = 0;
  int unprotect_calls_ = 0;
  int remove_key_calls_ = 0;
};

}  // namespace kivra::test
