/*
 * Parses the product version as a semantic version and assembles the application context from
 * product constants, the policy and the embedded assets. It also checks a command against the
 * single grant by window label, command list and page URL.
 */
#include "app/hosting_context.h"

#include <algorithm>
#include <charconv>

#include "platform/local_window.h"

namespace kivra::app {
namespace {

// One numeric identifier of a semantic version: digits only, no leading zero unless it is "0".
std::optional<unsigned> parse_numeric_identifier(std::string_view text) {
  // Rejects empty parts and leading zeros, so "01" fails while "0" passes.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  unsigned value = 0;
  // A value too large for unsigned gives an error and is refused. Trailing characters, as in "1a",
  // leave end short of the text and are refused too.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  // The core ends at the first '-' or '+'. For example, "1.2.3-rc.1+b5" gives core "1.2.3" and
  // suffix "rc.1+b5", whose characters are checked only one by one, not as dot-separated
  // identifiers.
  const auto suffix_at = text.find_first_of("-+");
  const std::string_view core = text.substr(0, suffix_at);
  if (suffix_at != std::string_view::npos) {
    const std::string_view suffix = text.substr(suffix_at + 1);
    if (suffix.empty() || !std::all_of(suffix.begin(), suffix.end(), [](char c) { return is_identifier_char(c) || c == '+'; })) {
      return std::nullopt;
    }
  }
  const auto first_dot = core.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const auto second_dot = core.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::nullopt;
  const auto major = parse_numeric_identifier(core.substr(0, first_dot));
  const auto minor = parse_numeric_identifier(core.substr(first_dot + 1, second_dot - first_dot - 1));
  const auto patch = parse_numeric_identifier(core.substr(second_dot + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return SemanticVersion{*major, *minor, *patch};
}

std::expected<AppContext, std::string> build_app_context() {
  const auto version = parse_semantic_version(platform::kVersion);
  if (!version) return std::unexpected(std::string("invalid version ") + std::string(platform::kVersion));
  return AppContext{
      .product_name = std::string(platform::kProductName),
      .version = *version,
      .identifier = std::string(platform::kApplicationIdentifier),
      .content_security_policy = std::string(kContentSecurityPolicy),
      .assets = embedded_assets(),
  };
}

bool grant_allows(std::string_view command, std::string_view label, std::string_view url) {
  // All three checks must pass in turn: the window label, the command's presence in the grant
  // list, then the local origin of the URL.
  if (label != platform::kMainWindowLabel) return false;
  if (std::find(kGrantedCommands.begin(), kGrantedCommands.end(), command) == kGrantedCommands.end()) return false;
  return platform::is_local_app_url(url);
}

}  // namespace kivra::app
