// Fresh names for files and folders the attachment work creates: a fixed prefix and 6 characters drawn
// uniformly from A-Z, a-z and 0-9 by the system's random source. A name that already exists is never
// reused: the creating call (which must refuse an existing name with EEXIST) is retried with a new
// name, at most 65536 times.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/random_source.h"

namespace kivra::integrations {

inline constexpr std::size_t kRandomNameCharacters = 6;
inline constexpr int kRandomNameAttempts = 65536;
inline constexpr std::string_view kTooManyTemporaryFiles = "too many temporary files exist";

// `prefix` followed by 6 random letters and digits.
[[nodiscard]] IoResult<std::string> random_name(platform::RandomSource& random, std::string_view prefix);

struct CreatedName {
  std::string name;
  int result = 0;  // what `create` returned (a descriptor, or 0)
};

// Calls `create(name)` with fresh names until it answers anything but -1 with EEXIST. Its result with
// the name; its failure (errno) as an error; after 65536 names that all existed, the error
// "too many temporary files exist"; a failing random source, its error.
[[nodiscard]] IoResult<CreatedName> create_with_random_name(platform::RandomSource& random, std::string_view prefix,
                                                            const std::function<int(const char* name)>& create);

}  // namespace kivra::integrations
