// The hosting context: who the application is and what its window may show. Built once at start-up
// (on the start-up thread), handed to the web-view host, never changed afterwards.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/asset_table.h"
#include "base/result.h"
#include "platform/local_window.h"
#include "platform/product.h"

namespace kivra::app {

// The content security policy of every HTML page the host serves. The host's own scripts are
// injected as user scripts, which the policy does not govern, so the host adds no hashes to it.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; font-src 'self'; connect-src 'self' ipc: http://ipc.localhost; "
    "object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";

// The one command grant: exactly these commands, to the window "main", for pages of the local origin.
inline constexpr std::string_view kGrantName = "local-main";
inline constexpr std::array<std::string_view, 13> kGrantedCommands = {
    "desktop_status",   "gateway_request",      "microphone_arm",  "microphone_disarm",
    "microphone_stop",  "native_set_context",   "open_saved_attachment", "realtime_ready",
    "realtime_start",   "realtime_stop",        "restore_session", "save_attachment",
    "window_action"};

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

struct AppContext {
  std::string product_name;
  SemanticVersion version;
  std::string identifier;
  std::string content_security_policy;
  std::span<const AssetEntry> assets;
};

// Reads a semantic version "MAJOR.MINOR.PATCH" (no leading zeros, optional pre-release and build
// parts after the core are accepted but not kept).
[[nodiscard]] std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Builds the context. Fails only when the version does not parse. Safe on any thread.
[[nodiscard]] std::expected<AppContext, std::string> build_app_context();

// Whether the grant admits `command` for a window labelled `label` showing `url`.
[[nodiscard]] bool grant_allows(std::string_view command, std::string_view label, std::string_view url);

}  // namespace kivra::app
