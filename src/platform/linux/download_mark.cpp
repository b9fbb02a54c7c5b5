/*
 * Marks a downloaded file with its origin as an extended attribute, set through the open
 * descriptor, so no path lookup is needed.
 */
#include "platform/linux/download_mark.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string>

namespace kivra::platform::linux_host {
namespace {

class XattrDownloadMark final : public DownloadMark {
 public:
  IoResult<Outcome> mark(int fd, std::string_view origin) override {
    const std::string name(kOriginAttribute);
    // Flags 0 create the attribute or replace one already there.
    if (::fsetxattr(fd, name.c_str(), origin.data(), origin.size(), 0) == 0) return Outcome::marked;
    const int err = errno;
    if (err == ENOTSUP) return Outcome::unsupported;
    return fail(IoError::from_errno(err, "could not mark the downloaded file"));
  }
};

}  // namespace

std::shared_ptr<DownloadMark> make_xattr_download_mark() { return std::make_shared<XattrDownloadMark>(); }

}  // namespace kivra::platform::linux_host
