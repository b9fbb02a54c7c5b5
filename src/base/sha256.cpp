/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, either in one call or by feeding
 * pieces to a Sha256 object, and formats bytes as lower-case hexadecimal. The object keeps its EVP
 * context behind a pointer that `finish` releases, so update calls must all come before the one
 * `finish`. Every OpenSSL call goes through `check`, which turns any failure into std::bad_alloc.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace kivra {

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx;
};

namespace {

// OpenSSL's digest calls return 1 on success; any other value is reported as an allocation
// failure.
void check(int openssl_result) {
  if (openssl_result != 1) throw std::bad_alloc();
}

}  // namespace

Sha256Digest sha256(std::span<const std::byte> bytes) {
  Sha256Digest digest;
  unsigned int length = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                   EVP_sha256(), nullptr));
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  return sha256(std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
}

std::string hex_lower(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // Each byte gives two digits, high nibble first: 0x3A gives '3' then 'a'.
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xF];
  }
  return out;
}

std::string sha256_hex(std::span<const std::byte> bytes) { return hex_lower(sha256(bytes)); }
std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->ctx.reset(EVP_MD_CTX_new());
  if (!context_->ctx) throw std::bad_alloc();
  check(EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr));
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> bytes) {
  check(EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size()));
}

void Sha256::update(std::string_view bytes) {
  update(std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::finish() && {
  Sha256Digest digest;
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(context_->ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &length));
  // After this the hasher has no context, so it must not be updated or finished again.
  context_.reset();
  return digest;
}

}  // namespace kivra
