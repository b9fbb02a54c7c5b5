// The text written straight from the parser's events for a reply on its way to the page: for any input
// and any split into pieces it must accept exactly what the parser accepts and write byte for byte what
// the value path writes (parsed, sorted at every depth, token keys removed, written compact), copying a
// fixed number of bytes per byte to put members in order whatever the nesting. The first input byte picks
// the piece size.
#include <string>
#include <string_view>

#include "base/json_parse.h"
#include "base/json_text.h"
#include "base/json_write.h"
#include "fuzz_support.h"

using namespace kivra;
using kivra::fuzz::require;

namespace {

constexpr std::string_view kTokenKeys[] = {"access_token", "refresh_token", "binary_upload_url"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{1} + data[0] % 16 * 7;
  const std::string_view input = kivra::fuzz::text_of(data + 1, size - 1);

  auto value = parse_json(input);
  JsonTextWriter writer(kTokenKeys);
  for (std::size_t at = 0; at < input.size(); at += piece) writer.write(input.substr(at, piece));
  const auto text = writer.finish();

  require(value.has_value() == text.has_value(), "the text is refused exactly when the value is");
  if (!value) return 0;
  // At most 9 bytes copied per byte of text written, and the text written is at most 3 bytes per byte of
  // input (a number such as "1E4" is written "10000.0").
  require(writer.reordered_bytes() <= 27 * (input.size() + 1), "putting members in order copies each byte a few times");
  sort_keys_deep(*value);
  remove_keys_deep(*value, kTokenKeys);
  require(text->view() == serialize_compact(*value), "the text is what the value path writes");
  return 0;
}
