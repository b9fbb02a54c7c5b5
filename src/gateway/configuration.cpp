#include "gateway/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/base64.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "gateway/http_client.h"
#include "platform/file_calls.h"
#include "platform/storage_trust.h"

namespace kivra::gateway {
namespace {

constexpr auto kInvalid = Code::gateway_configuration_invalid;

// Reads until end of file or until `limit` bytes are in hand; nullopt on a read error.
std::optional<std::string> read_at_most(int fd, std::size_t limit) {
  const auto bytes = platform::read_at_most(fd, limit, platform::system_file_calls());
  if (!bytes) return std::nullopt;
  return std::string(text_view(*bytes));
}

// The text of an existing "gateway-origin" file, after the storage trust rule has passed for its folder
// and for the file itself (which refuses a symbolic link, a folder, a FIFO or a device by that name).
Result<std::string> read_origin_file(const std::filesystem::path& folder, const std::filesystem::path& file) {
  auto folder_fd = platform::open_folder_for_check(folder);
  if (!folder_fd || !platform::check_storage_trust(folder_fd->get(), platform::StorageKind::directory)) {
    return fail(kInvalid);
  }
  auto file_fd = platform::open_file_for_check(file);
  if (!file_fd || !platform::check_storage_trust(file_fd->get(), platform::StorageKind::file)) return fail(kInvalid);
  folder_fd->reset();

  // One byte more than allowed tells an over-long file from one of exactly the limit.
  auto text = read_at_most(file_fd->get(), kMaxGatewayOriginFileBytes + 1);
  if (!text || text->size() > kMaxGatewayOriginFileBytes) return fail(kInvalid);
  if (!is_valid_utf8(*text)) return fail(kInvalid);
  return std::move(*text);
}

// Removes one line ending: CR LF, else LF. A lone CR stays (and the parser refuses it).
void remove_one_line_ending(std::string& text) {
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
}

// The bytes of the configured certificate file. The path must be absolute; links are followed (the
// system's own certificates under /etc/ssl/certs are links), and what is opened must be a regular file
// of at most kMaxCertificateFileBytes. The file is not held to the storage trust rule.
Result<std::string> read_certificate_file(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail(kInvalid);
  // O_NONBLOCK keeps a FIFO from stalling start-up before the kind check below refuses it.
  const UniqueFd fd(
      platform::system_file_calls().open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!fd.valid()) return fail(kInvalid);
  // The kind is judged on the opened file itself, so nothing swapped in at the path counts.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return fail(kInvalid);

  auto bytes = read_at_most(fd.get(), kMaxCertificateFileBytes + 1);
  if (!bytes || bytes->size() > kMaxCertificateFileBytes) return fail(kInvalid);
  return std::move(*bytes);
}

}  // namespace

Result<GatewayOrigin> load_gateway_origin(const std::filesystem::path& configuration_folder,
                                          const std::optional<std::string>& variable) {
  const auto file = configuration_folder / kGatewayOriginFileName;
  struct stat own {};
  if (::lstat(file.c_str(), &own) != 0) {
    if (errno != ENOENT) return fail(kInvalid);
    // No file (or no folder): the environment, else the built-in origin.
    if (!variable) return parse_gateway_origin(kDefaultGatewayOrigin);
    if (!is_valid_utf8(*variable)) return fail(kInvalid);
    return parse_gateway_origin(*variable);
  }

  // The file exists, whatever it is; from here on it alone decides.
  auto text = read_origin_file(configuration_folder, file);
  if (!text) return fail(text.error());
  remove_one_line_ending(*text);
  return parse_gateway_origin(*text);
}

Result<std::shared_ptr<const GatewayConfiguration>> build_gateway_client(
    const GatewayOrigin& origin, const std::optional<std::filesystem::path>& certificate_file) {
  if (origin.scheme != "https" || origin.host.empty()) return fail(kInvalid);
  auto configuration = std::make_shared<GatewayConfiguration>();
  configuration->origin = origin;

  if (certificate_file) {
    auto pem = read_certificate_file(*certificate_file);
    if (!pem) return fail(pem.error());
    auto anchor = parse_pem_certificate(*pem);
    if (!anchor) return fail(kInvalid);
    configuration->root_certificate = std::move(*pem);
    configuration->trust_anchor = std::move(*anchor);
  }

  auto context = build_tls_context(configuration->trust_anchor.get());
  if (!context) return fail(kInvalid);
  configuration->tls_context = std::move(*context);
  configuration->request_slots = std::make_shared<async::Semaphore>(kGatewayRequestSlots);
  configuration->client = std::make_shared<HttpClient>();
  configuration->resolver = system_name_resolver();
  return std::shared_ptr<const GatewayConfiguration>(std::move(configuration));
}

Result<RealtimeEndpoint> realtime_endpoint(const GatewayConfiguration& configuration) {
  // The WebSocket scheme of an https origin is wss; host and port stay as they are (443 stays implicit).
  const auto& origin = configuration.origin;
  if (origin.scheme != "https" || !configuration.tls_context || !configuration.resolver) return fail(kInvalid);
  RealtimeEndpoint endpoint;
  endpoint.target = "/v1/ws";
  endpoint.url = "wss://" + origin.host;
  if (origin.port) endpoint.url += ":" + std::to_string(*origin.port);
  endpoint.url += endpoint.target;
  endpoint.origin = origin;
  endpoint.tls_context = configuration.tls_context;
  endpoint.resolver = configuration.resolver;
  return endpoint;
}

}  // namespace kivra::gateway
