// The download mark on Linux: the extended attribute "user.xdg.origin.url" (the freedesktop.org
// convention browsers use) holding the origin, set on the open descriptor. A file system without user
// attributes (ENOTSUP) reports `unsupported`; every other failure is an error.
#pragma once

#include <memory>
#include <string_view>

#include "platform/download_mark.h"

namespace kivra::platform::linux_host {

inline constexpr std::string_view kOriginAttribute = "user.xdg.origin.url";

[[nodiscard]] std::shared_ptr<DownloadMark> make_xattr_download_mark();

}  // namespace kivra::platform::linux_host
