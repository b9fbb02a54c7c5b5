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

// The file, and the same text as the variable: one final line ending is all that differs.
void compare_file_and_variable(std::string_view text) {
  write_origin_file(std::string(text) + "\n");
  auto from_file = gateway::load_gateway_origin(folder(), std::nullopt);
  std::filesystem::remove(folder() / gateway::kGatewayOriginFileName);
  auto from_variable = gateway::load_gateway_origin(folder(), std::string(text));
  if (text.size() < gateway::kMaxGatewayOriginFileBytes && !text.ends_with('\r')) {
    require(from_file == from_variable, "the file and the variable read one text alike");
  }
}

void read_file_as_is(std::string_view text) {
  write_origin_file(text);
  (void)gateway::load_gateway_origin(folder(), std::nullopt);
  std::filesystem::remove(folder() / gateway::kGatewayOriginFileName);
}

void read_certificate(std::string_view text) { (void)gateway::parse_pem_certificate(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::run_picked_case(data, size, {compare_file_and_variable, read_file_as_is, read_certificate});
}
