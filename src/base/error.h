// Error codes of the program: the snake_case words every native command can answer, defined once.
// A `Code` crosses subsystem boundaries; I/O texts never do (see `IoError`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivra {

// One line per code: the enumerator and the exact text the page receives.
#define KIVRA_ERROR_CODES(X)                                       \
  X(local_window_required)                                         \
  X(gateway_configuration_invalid)                                 \
  X(realm_already_open)                                            \
  X(secure_storage_unavailable)                                    \
  X(invalid_request)                                               \
  X(session_expired)                                               \
  X(session_changed)                                               \
  X(session_unavailable)                                           \
  X(realtime_scope_changed)                                        \
  X(window_action_failed)                                          \
  X(secret_chat_unavailable)                                       \
  X(request_too_large)                                             \
  X(response_too_large)                                            \
  X(invalid_avatar)                                                \
  X(gateway_busy)                                                  \
  X(gateway_unreachable)                                           \
  X(gateway_unavailable)                                           \
  X(gateway_redirect_denied)                                       \
  X(gateway_origin_denied)                                         \
  X(gateway_request_failed)                                        \
  X(invalid_gateway_response)                                      \
  X(microphone_unavailable)                                        \
  X(attachment_save_failed)                                        \
  X(attachment_open_failed)                                        \
  X(attachment_unavailable)                                        \
  X(unsafe_attachment)                                             \
  X(internal_error)

enum class Code : std::uint8_t {
#define KIVRA_ENUM_ENTRY(name) name,
  KIVRA_ERROR_CODES(KIVRA_ENUM_ENTRY)
#undef KIVRA_ENUM_ENTRY
};

// The exact snake_case text of a code.
[[nodiscard]] std::string_view code_text(Code code) noexcept;

// The code whose text is exactly `text`, if any.
[[nodiscard]] std::optional<Code> code_from_text(std::string_view text) noexcept;

// A failed system call or a broken storage rule: kept inside the program, mapped by callers to a `Code`.
struct IoError {
  int system_error = 0;  // errno value, 0 when a rule (not a call) failed
  std::string text;      // what a fatal start-up report may print

  static IoError from_errno(int err, std::string_view what);
  static IoError rule(std::string_view text) { return IoError{0, std::string(text)}; }
};

}  // namespace kivra
