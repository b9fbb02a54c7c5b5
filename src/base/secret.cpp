/*
 * Forwards a wipe to OpenSSL's cleanse, skipping a null or empty buffer.
 */
#include "base/secret.h"

#include <openssl/crypto.h>

namespace kivra {

void wipe_secret(void* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) return;
  OPENSSL_cleanse(data, size);
}

}  // namespace kivra
