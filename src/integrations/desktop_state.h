// The one state object the host holds for the program, handed to every command but window_action under
// the argument name `runtime`: the integrations hub and the gateway slot. Built once by setup; the
// gateway slot never changes afterwards.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "base/error.h"

namespace kivra::session {
class SessionState;
}

namespace kivra::integrations {

class IntegrationRuntime;

struct DesktopState {
  std::shared_ptr<IntegrationRuntime> integrations;
  // The realm's session state, or the code that prevented it ("gateway_configuration_invalid",
  // "realm_already_open" or "secure_storage_unavailable").
  std::variant<std::shared_ptr<session::SessionState>, Code> gateway;

  [[nodiscard]] std::shared_ptr<session::SessionState> session() const {
    if (const auto* state = std::get_if<std::shared_ptr<session::SessionState>>(&gateway)) return *state;
    return nullptr;
  }
  [[nodiscard]] std::optional<Code> gateway_error() const {
    if (const auto* code = std::get_if<Code>(&gateway)) return *code;
    return std::nullopt;
  }
};

}  // namespace kivra::integrations
