/*
 * Gives Reply a default resolve_text that parses the text and resolves with its value.
 */
#include "platform/invocation.h"

#include <utility>

#include "base/json_parse.h"

namespace kivra::platform {

void Reply::resolve_text(JsonText text) {
  auto value = parse_json(text.view());
  if (!value) return reject(Code::internal_error);
  resolve(std::move(*value));
}

}  // namespace kivra::platform
