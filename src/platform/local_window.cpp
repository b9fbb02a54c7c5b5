#include "platform/local_window.h"

#include <algorithm>

#include "base/ascii.h"

namespace kivra::platform {

bool is_local_app_url(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return false;
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || !equals_ignoring_ascii_case(url.substr(0, colon), kLocalScheme)) return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    // "user" or "user:password": both parts must be empty for the URL to carry no credentials.
    if (!user_info.empty() && user_info != ":") return false;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (const auto port_colon = authority.find(':'); port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    // Our scheme has no default port, so any port written in the address is a port.
    if (port_colon + 1 != authority.size()) return false;
  }
  return host == kLocalHost;
}

Result<void> require_local_window(const NativeWindow& window) {
  if (window.label() != kMainWindowLabel) return fail(Code::local_window_required);
  const auto url = window.current_url();
  if (!url || !is_local_app_url(*url)) return fail(Code::local_window_required);
  return {};
}

}  // namespace kivra::platform
