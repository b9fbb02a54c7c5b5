// The binary request bodies: an upload's base64 text and media type, and the avatar's one-part
// multipart form. The fuzzer's bytes are the image; the first byte picks the declared type and whether
// the text is sent as given or as the base64 of the rest.
#include <boost/json/object.hpp>

#include <string>
#include <string_view>

#include "base/base64.h"
#include "fuzz_support.h"
#include "gateway/binary_body.h"

using namespace kivra;
using kivra::fuzz::require;

namespace {

constexpr std::string_view kDeclared[] = {"image/png", "image/jpeg", "image/webp", "IMAGE/PNG; x=1", " image/gif ",
                                          "text/plain", "", "image/png\xc2\xa0"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);

  (void)gateway::canonical_content_type(rest);

  boost::json::object body;
  const bool raw_text = (selector & 0x80) != 0;
  body["bytes_base64"] = raw_text ? std::string(rest) : encode_base64_standard(rest);
  if ((selector & 0x40) == 0) body["content_type"] = kDeclared[selector % std::size(kDeclared)];

  if (auto upload = gateway::build_media_upload(body)) {
    require(!upload->bytes.empty() && upload->bytes.size() <= gateway::kMediaUploadLimit, "an upload is 1 to 25 MiB");
    require(gateway::canonical_content_type(upload->content_type) == upload->content_type,
            "an upload's type is canonical");
  }

  auto avatar = gateway::build_avatar_multipart(body);
  if (!avatar) return 0;
  auto image = decode_base64_standard(body["bytes_base64"].as_string());
  require(image.has_value(), "an accepted avatar had valid base64");
  const std::string boundary = gateway::avatar_boundary(*image);
  require(boundary.size() == gateway::kAvatarBoundaryLength, "the boundary has its length");
  require(avatar->content_type == "multipart/form-data; boundary=" + boundary, "the form names its boundary");
  const std::string_view form = text_view(avatar->bytes);
  require(form.starts_with("--" + boundary + "\r\n"), "the form opens with its boundary");
  require(form.ends_with("\r\n--" + boundary + "--\r\n"), "the form closes with its boundary");
  require(text_view(*image).find(boundary) == std::string_view::npos, "the image never holds its boundary");
  require(form.find(text_view(*image)) != std::string_view::npos, "the form carries the image unchanged");
  return 0;
}
