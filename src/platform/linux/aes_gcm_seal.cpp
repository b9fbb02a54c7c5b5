/*
 * Seals and opens small secrets with AES-256-GCM through OpenSSL's EVP interface. Sealing lays out
 * one buffer as version byte, nonce, ciphertext and tag, fills the nonce from the random source
 * and lets OpenSSL write ciphertext and tag in place. Opening reads the same layout back, checks
 * the tag in the final step and only then returns the plaintext. Failures of the cipher machinery
 * become unavailable, while faults of the blob itself (length, version, associated data, tag)
 * become corrupt.
 */
#include "platform/linux/aes_gcm_seal.h"

#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>

#include "base/secret.h"

namespace kivra::platform::linux_host {
namespace {

// Both helpers build the error half of ProtectionResult, so each early return reads as the failure
// it means.
std::unexpected<ProtectionError> unavailable() { return std::unexpected(ProtectionError::unavailable); }
std::unexpected<ProtectionError> corrupt() { return std::unexpected(ProtectionError::corrupt); }

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* as_uchar(const std::byte* bytes) { return reinterpret_cast<const unsigned char*>(bytes); }
unsigned char* as_uchar(std::byte* bytes) { return reinterpret_cast<unsigned char*>(bytes); }
const unsigned char* as_uchar(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Lengths handed to OpenSSL are ints; only small secrets are sealed.
bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX) - 64; }

}  // namespace

ProtectionResult<std::vector<std::byte>> seal_aes256gcm(const SealingKey& key, std::span<const std::byte> plaintext,
                                                        std::string_view associated_data, RandomSource& random) {
  if (!fits_int(plaintext.size()) || !fits_int(associated_data.size())) return unavailable();
  // The buffer is sized once for the whole blob: a 32-byte plaintext gives 1 + 12 + 32 + 16 = 61
  // bytes, with the nonce at offset 1, the ciphertext at 13 and the tag at 45.
  std::vector<std::byte> blob(kSealedOverheadBytes + plaintext.size());
  blob[0] = kSealedVersion;
  const std::span<std::byte> nonce(blob.data() + 1, kSealedNonceBytes);
  std::byte* const ciphertext = blob.data() + 1 + kSealedNonceBytes;
  std::byte* const tag = ciphertext + plaintext.size();
  // Without random bytes there is no seal at all; a nonce used twice under the same key undoes
  // GCM's protection.
  if (!random.fill(nonce)) return unavailable();

  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return unavailable();
  int written = 0;
  // The cipher is chosen first and the nonce length set before key and nonce are loaded, so the
  // nonce is taken at 12 bytes.
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSealedNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, as_uchar(key.data()), as_uchar(nonce.data())) != 1) {
    return unavailable();
  }
  // Associated data is fed with a null output pointer, which GCM authenticates without encrypting;
  // an empty one is skipped, and the blob then opens only with empty associated data.
  if (!associated_data.empty() && EVP_EncryptUpdate(context.get(), nullptr, &written, as_uchar(associated_data),
                                                    static_cast<int>(associated_data.size())) != 1) {
    return unavailable();
  }
  int ciphertext_length = 0;
  // An empty plaintext skips the update; the final step and the tag still run, giving a 29-byte
  // blob.
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(context.get(), as_uchar(ciphertext), &written, as_uchar(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1) {
      return unavailable();
    }
    ciphertext_length = written;
  }
  if (EVP_EncryptFinal_ex(context.get(), as_uchar(ciphertext + ciphertext_length), &written) != 1) return unavailable();
  ciphertext_length += written;
  // GCM emits exactly as many bytes as it takes in; any other count would leave the tag at the
  // wrong offset.
  if (static_cast<std::size_t>(ciphertext_length) != plaintext.size()) return unavailable();
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealedTagBytes), as_uchar(tag)) != 1) {
    return unavailable();
  }
  return blob;
}

ProtectionResult<std::vector<std::byte>> open_aes256gcm(const SealingKey& key, std::span<const std::byte> blob,
                                                        std::string_view associated_data) {
  // A blob too short or of another version is refused before any cipher work; 29 bytes is the
  // shortest that passes, holding no ciphertext.
  if (blob.size() < kSealedOverheadBytes || blob[0] != kSealedVersion) return corrupt();
  if (!fits_int(blob.size()) || !fits_int(associated_data.size())) return corrupt();
  const std::byte* const nonce = blob.data() + 1;
  const std::byte* const ciphertext = nonce + kSealedNonceBytes;
  // The ciphertext is whatever lies between the nonce and the last 16 bytes: a 61-byte blob holds
  // 32.
  const std::size_t ciphertext_size = blob.size() - kSealedOverheadBytes;
  // OpenSSL takes the expected tag through a non-const pointer; it only reads it.
  std::array<std::byte, kSealedTagBytes> tag{};
  std::memcpy(tag.data(), ciphertext + ciphertext_size, tag.size());

  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return unavailable();
  int written = 0;
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSealedNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, as_uchar(key.data()), as_uchar(nonce)) != 1) {
    return unavailable();
  }
  // A failure while feeding associated data is counted against the blob, as corrupt.
  if (!associated_data.empty() && EVP_DecryptUpdate(context.get(), nullptr, &written, as_uchar(associated_data),
                                                    static_cast<int>(associated_data.size())) != 1) {
    return corrupt();
  }
  std::vector<std::byte> plaintext(ciphertext_size);
  int plaintext_length = 0;
  if (ciphertext_size > 0) {
    if (EVP_DecryptUpdate(context.get(), as_uchar(plaintext.data()), &written, as_uchar(ciphertext),
                          static_cast<int>(ciphertext_size)) != 1) {
      return corrupt();
    }
    plaintext_length = written;
  }
  // A failure to set the expected tag is taken as the cipher's, not the blob's, so it answers
  // unavailable.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealedTagBytes),
                          as_uchar(tag.data())) != 1) {
    return unavailable();
  }
  // The tag is checked here; on a mismatch nothing decrypted may be used.
  if (EVP_DecryptFinal_ex(context.get(), as_uchar(plaintext.data() + plaintext_length), &written) != 1) {
    // The unverified output goes through wipe_secret before the vector is dropped, and the caller
    // sees only corrupt.
    wipe_secret(plaintext);
    return corrupt();
  }
  // Plaintext reaches the caller only after the final step has accepted the tag.
  return plaintext;
}

}  // namespace kivra::platform::linux_host
