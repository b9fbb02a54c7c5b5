// Results: a value or an error code. Functions that can fail return these; no exception crosses a
// subsystem boundary.
//
// Which result type to use. Every one is a std::expected; they differ in who reads the error.
// - `Result<T>` (error: `Code`): the default. Use it whenever the failure can end up in front of the page
//   or another subsystem, even if a caller maps it on the way. A function that calls several of the
//   others below returns this and maps their errors to a `Code` at its boundary.
// - `IoResult<T>` (error: `IoError`, an errno and a text): system calls and storage rules, where the
//   caller needs to know what failed (a start-up report prints the text) before it picks a `Code`. The
//   text never reaches the page.
// - An error enum of the module's own, with an alias next to it (`platform::ProtectionResult`,
//   `session::VaultResult`, `integrations::ConnectFailure`): when callers branch on a few outcomes that
//   no `Code` tells apart (a damaged vault versus a missing keyring; an upgrade refused with 401 versus
//   any other failure). Give the module one function that maps its enum to a `Code`
//   (`vault_error_code`), and keep the enum inside the layers that branch on it.
// - `std::expected<T, std::string>` (`JsonRead<T>` in base/json_read.h, the readers of command arguments):
//   decoding outside input, when the message saying what was expected is itself the answer (a command
//   whose arguments do not decode is rejected with that text). Not for anything else.
// - The async kit's `async::Received<T>`, `async::Timed<T>` and `unless_changed`'s result: a wait that
//   ended without its value (the sender went away, the deadline passed, the session changed). The task
//   that waits decides which `Code` that is.
// Do not add another alias for an existing pair, and do not carry a std::string error across a layer
// to be compared: compare enums, show strings.
#pragma once

#include <expected>

#include "base/error.h"

namespace kivra {

template <typename T>
using Result = std::expected<T, Code>;

template <typename T>
using IoResult = std::expected<T, IoError>;

// `return fail(Code::invalid_request);` reads better than spelling out std::unexpected.
[[nodiscard]] inline std::unexpected<Code> fail(Code code) { return std::unexpected<Code>(code); }
[[nodiscard]] inline std::unexpected<IoError> fail(IoError error) { return std::unexpected<IoError>(std::move(error)); }

}  // namespace kivra
