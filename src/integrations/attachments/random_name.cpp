/*
 * Builds random names by rejection sampling, drawing a fresh 16-byte pool from the random source
 * whenever more characters are needed. It then creates files under those names by repeating a
 * caller-supplied create call while it fails with EEXIST. A random-source failure, any other
 * create failure, or running out of attempts ends with an error.
 */
#include "integrations/attachments/random_name.h"

#include <array>
#include <cerrno>
#include <span>

namespace kivra::integrations {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Bytes from 248 up are thrown away, so each of the 62 characters is equally likely (248 = 4 * 62).
constexpr unsigned kAcceptedBelow = 248;

}  // namespace

IoResult<std::string> random_name(platform::RandomSource& random, std::string_view prefix) {
  std::string name(prefix);
  std::array<std::byte, 16> pool{};
  // Runs until exactly kRandomNameCharacters have been appended after the prefix; a pool with too
  // few accepted bytes simply leads to another fill.
  while (name.size() < prefix.size() + kRandomNameCharacters) {
    auto filled = random.fill(pool);
    if (!filled) return fail(std::move(filled.error()));
    for (const std::byte b : pool) {
      const auto value = std::to_integer<unsigned>(b);
      // For example, byte 250 is skipped, while byte 200 gives 200 % 62 = 14, the letter O.
      if (value >= kAcceptedBelow) continue;
      name += kAlphabet[value % kAlphabet.size()];
      // Stops inside the pool once the name is complete; the rest of the pool is discarded.
      if (name.size() == prefix.size() + kRandomNameCharacters) break;
    }
  }
  return name;
}

IoResult<CreatedName> create_with_random_name(platform::RandomSource& random, std::string_view prefix,
                                              const std::function<int(const char* name)>& create) {
  for (int attempt = 0; attempt < kRandomNameAttempts; ++attempt) {
    auto name = random_name(random, prefix);
    if (!name) return fail(std::move(name.error()));
    const int result = create(name->c_str());
    if (result >= 0) return CreatedName{std::move(*name), result};
    // EEXIST means the name is taken and another one is tried; any other errno ends the loop with
    // that error.
    if (errno != EEXIST) return fail(IoError::from_errno(errno, "could not create " + *name));
  }
  // Reached only when every attempt failed with EEXIST.
  return fail(IoError::rule(kTooManyTemporaryFiles));
}

}  // namespace kivra::integrations
