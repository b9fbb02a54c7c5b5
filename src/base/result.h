// Results: a value or an error code. Functions that can fail return these; no exception crosses a
// subsystem boundary.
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
