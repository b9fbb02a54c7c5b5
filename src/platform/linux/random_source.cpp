/*
 * Fills a buffer from the kernel generator with getrandom(2) and no flags, looping over short
 * reads until every byte is written; any error but EINTR ends the fill.
 */
#include "platform/linux/random_source.h"

#include <sys/random.h>

#include <cerrno>

namespace kivra::platform::linux_host {
namespace {

class SystemRandomSource final : public RandomSource {
 public:
  IoResult<void> fill(std::span<std::byte> out) override {
    std::size_t filled = 0;
    while (filled < out.size()) {
      const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
      if (got < 0) {
        // An interrupted call is simply retried.
        if (errno == EINTR) continue;
        return fail(IoError::from_errno(errno, "could not read random bytes"));
      }
      filled += static_cast<std::size_t>(got);
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<RandomSource> make_system_random_source() { return std::make_shared<SystemRandomSource>(); }

}  // namespace kivra::platform::linux_host
