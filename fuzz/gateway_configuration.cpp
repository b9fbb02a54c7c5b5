// The configuration readers: the "gateway-origin" file (at most 4096 bytes of UTF-8, one line ending
// removed) and the environment variable, and the PEM reader of the certificate file. The first input
// byte picks what the rest is.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "gateway/configuration.h"
#include "gateway/tls.h"

using namespace kivra;
using kivra::fuzz::require;

namespace {

const std::filesystem::path& folder() {
  static const fuzz::PrivateFolder private_folder("kivra-fuzz-config");
  return private_folder.path();
}

void write_origin_file(std::string_view bytes) {
  fuzz::write_new_file(folder() / gateway::kGatewayOriginFileName, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      // The file, and the same text as the variable: one final line ending is all that differs.
      write_origin_file(std::string(text) + "\n");
      auto from_file = gateway::load_gateway_origin(folder(), std::nullopt);
      std::filesystem::remove(folder() / gateway::kGatewayOriginFileName);
      auto from_variable = gateway::load_gateway_origin(folder(), std::string(text));
      if (text.size() < gateway::kMaxGatewayOriginFileBytes && !text.ends_with('\r')) {
        require(from_file == from_variable, "the file and the variable read one text alike");
      }
      break;
    }
    case 1: {
      write_origin_file(text);
      (void)gateway::load_gateway_origin(folder(), std::nullopt);
      std::filesystem::remove(folder() / gateway::kGatewayOriginFileName);
      break;
    }
    default:
      (void)gateway::parse_pem_certificate(text);
      break;
  }
  return 0;
}
