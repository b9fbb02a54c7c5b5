// The attachment gates: the save_attachment argument, the file name rules and the content check, and
// the UTF-8 validator they and the configuration reader rely on. The first input byte picks the reader;
// for the content check it also picks the name and the type the gateway labelled the bytes with.
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json_parse.h"
#include "base/utf8.h"
#include "fuzz_support.h"
#include "integrations/attachments/content_rules.h"
#include "integrations/attachments/name_rules.h"
#include "integrations/attachments/save_attachment.h"

using namespace kivra;
using namespace kivra::integrations;
using kivra::fuzz::require;

namespace {

constexpr std::string_view kNames[] = {"a.pdf", "a.txt", "a.csv", "a.docx", "a.zip", "a.png", "a.jpg", "a.JPEG",
                                       "a.gif", "a.webp", "a.mp3", "a.ogg", "a.wav", "a.mp4", "a.webm", "a.odt",
                                       "noextension", "a.exe"};
constexpr std::string_view kTypes[] = {"audio/ogg", "video/mp4", "application/octet-stream", "image/png"};

void check_name(std::string_view name) {
  if (!is_safe_attachment_name(name)) return;
  require(!name.empty() && name.size() <= kAttachmentNameMaxBytes, "a safe name is 1 to 160 bytes");
  require(is_valid_utf8(name), "a safe name is UTF-8");
  require(name != "." && name != "..", "a safe name is no folder reference");
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    require(byte >= 0x20 && byte != 0x7f && c != '/' && c != '\\' && c != ':', "a safe name is one plain name");
  }
  require(name.front() != ' ' && name.back() != ' ', "a safe name has no space at either end");
  require(!is_reserved_device_stem(name), "a safe name has no reserved stem");
  require(is_allowed_attachment_extension(attachment_extension(name)), "a safe name has an allowed extension");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      check_name(rest);
      break;
    case 1: {
      const std::string_view name = kNames[(data[0] / 4) % std::size(kNames)];
      const std::string_view type = kTypes[(data[0] / 4 / std::size(kNames)) % std::size(kTypes)];
      const auto bytes = byte_view(rest);
      if (attachment_content_matches(name, type, bytes)) {
        require(!has_refused_signature(bytes), "content that passes has no refused signature");
      }
      break;
    }
    case 2: {
      auto value = parse_json(rest);
      if (!value) return 0;
      auto request = read_attachment_request(*value);
      if (request) check_name(request->filename);
      break;
    }
    default: {
      // The validator and the code point reader must agree on every text.
      const bool valid = is_valid_utf8(rest);
      std::size_t offset = 0;
      while (offset < rest.size() && next_code_point(rest, offset)) {
      }
      require(valid == (offset == rest.size()), "valid UTF-8 is a sequence of code points");
      break;
    }
  }
  return 0;
}
