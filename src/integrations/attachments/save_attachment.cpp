#include "integrations/attachments/save_attachment.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/mapped_memory.h"
#include "base/safe_id.h"
#include "gateway/origin.h"
#include "gateway/request.h"
#include "integrations/attachments/content_rules.h"
#include "integrations/attachments/name_rules.h"
#include "integrations/attachments/save_to_downloads.h"
#include "session/runner.h"

namespace kivra::integrations {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

constexpr std::string_view kAttachmentPurpose = "message_attachment";

gateway::GatewayRequest media_fetch_request(const AttachmentRequest& request) {
  gateway::GatewayRequest fetch;
  fetch.operation = gateway::Operation::media_fetch;
  fetch.params["asset_id"] = request.asset_id;
  fetch.query["conversation_id"] = request.conversation_id;
  fetch.query["purpose"] = kAttachmentPurpose;
  return fetch;
}

// The decoded bytes and content type of a media reply body. The buffer is a mapping of its own, written
// whole by the decoder right after it is made (see map_block_to_fill), and given back to the system when
// the save ends.
struct Payload {
  MappedBlock data;
  std::size_t size = 0;
  std::string content_type;

  [[nodiscard]] std::span<const std::byte> bytes() const {
    return {reinterpret_cast<const std::byte*>(data.get()), size};
  }
};

// Decodes a standard base64 text into `out`; a long one in up to 4 pieces at once, each on its own
// thread (a 25 MiB attachment is some 33 MiB of text).
bool decode_in_pieces(std::string_view text, std::byte* out) {
  constexpr std::size_t kPieceCharacters = std::size_t{4} << 20;
  constexpr std::size_t kMostPieces = 4;
  const std::size_t pieces = std::clamp<std::size_t>(text.size() / kPieceCharacters, 1, kMostPieces);
  if (pieces == 1) return decode_base64_standard_into(text, out);
  const std::size_t step = text.size() / pieces / 4 * 4;
  std::array<bool, kMostPieces> decoded{};
  {
    std::vector<std::jthread> helpers;
    for (std::size_t k = 0; k < pieces; ++k) {
      const bool last = k + 1 == pieces;
      const std::string_view piece = text.substr(k * step, last ? std::string_view::npos : step);
      // Only the last piece may end with padding.
      if (!last && piece.back() == '=') return false;
      auto decode = [piece, target = out + k * step / 4 * 3, done = &decoded[k]] {
        *done = decode_base64_standard_into(piece, target);
      };
      if (last) {
        decode();
      } else {
        helpers.emplace_back(decode);
      }
    }
  }
  return std::all_of(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(pieces), [](bool ok) { return ok; });
}

// "unsafe_attachment" unless the body holds `bytes_base64`, a standard base64 text of 1 to 26214400 bytes;
// "attachment_save_failed" when the system refuses the memory for the bytes.
Result<Payload> read_payload(const json::value& body, const MemoryMapper& memory) {
  const auto* object = body.if_object();
  const json::value* encoded = object != nullptr ? object->if_contains("bytes_base64") : nullptr;
  if (encoded == nullptr || !encoded->is_string()) return fail(Code::unsafe_attachment);
  const std::string_view text = encoded->get_string();
  const auto size = base64_standard_decoded_size(text);
  if (!size || *size == 0 || *size > kAttachmentMaxBytes) return fail(Code::unsafe_attachment);
  Payload payload;
  payload.data = map_block_to_fill(*size, memory);
  if (!payload.data) return fail(Code::attachment_save_failed);
  payload.size = *size;
  if (!decode_in_pieces(text, reinterpret_cast<std::byte*>(payload.data.get()))) return fail(Code::unsafe_attachment);
  const json::value* type = object->if_contains("content_type");
  if (type != nullptr && type->is_string()) payload.content_type = type->get_string();
  return payload;
}

}  // namespace

JsonRead<AttachmentRequest> read_attachment_request(const json::value& value) {
  auto record = RecordReader::open(value, "AttachmentRequest", kAttachmentRequestFields);
  if (!record) return std::unexpected(std::move(record.error()));
  auto asset_id = record->required_string("asset_id");
  if (!asset_id) return std::unexpected(std::move(asset_id.error()));
  auto conversation_id = record->required_string("conversation_id");
  if (!conversation_id) return std::unexpected(std::move(conversation_id.error()));
  auto filename = record->required_string("filename");
  if (!filename) return std::unexpected(std::move(filename.error()));
  return AttachmentRequest{std::move(*asset_id), std::move(*conversation_id), std::move(*filename)};
}

json::value write_save_result(const SaveResult& result) {
  json::object reply;
  reply["save_id"] = result.save_id;
  reply["filename"] = result.filename;
  return reply;
}

asio::awaitable<Result<SaveResult>> save_attachment(std::shared_ptr<session::SessionState> state, AttachmentHub hub,
                                                    AttachmentRequest request) {
  if (!is_safe_id(request.asset_id) || !is_safe_id(request.conversation_id)) co_return fail(Code::unsafe_attachment);
  if (!is_safe_attachment_name(request.filename)) co_return fail(Code::unsafe_attachment);
  auto scope = co_await state->require_session();
  if (!scope) co_return fail(scope.error());

  auto reply = co_await session::run_session_operation(*state, media_fetch_request(request));
  if (!reply) co_return fail(reply.error());
  if (!session::is_success_status(reply->status)) co_return fail(Code::attachment_unavailable);

  // Decoding and checking 25 MiB is long work too: it runs on the blocking pool with the file work, so
  // the runtime's workers stay free for other commands. The job owns the state and the services: it runs
  // to its end even when this command is abandoned meanwhile.
  auto saving = hub.runtime->spawn_blocking(
      [body = std::move(reply->body), name = request.filename, state, scope = *scope,
       services = hub.services]() mutable -> Result<SavedAttachment> {
        auto payload = read_payload(body, *services->files.memory);
        body = nullptr;  // the base64 text is no longer needed
        if (!payload) return fail(payload.error());
        if (!attachment_content_matches(name, payload->content_type, payload->bytes())) {
          return fail(Code::unsafe_attachment);
        }
        const auto folder = downloads_folder(*services);
        if (folder.empty()) return fail(Code::attachment_save_failed);
        if (!state->session_is_current(scope)) return fail(Code::session_changed);
        return stage_and_save(folder, name, payload->bytes(), gateway::gateway_origin_header(state->configuration().origin),
                              scope, services->files);
      });
  auto saved = co_await saving.receive();
  if (!saved) co_return fail(Code::attachment_save_failed);
  if (!*saved) co_return fail(saved->error());
  SavedAttachment entry = std::move(**saved);

  if (!state->session_is_current(*scope)) {
    auto removing = hub.runtime->spawn_blocking([entry, files = hub.services->files] {
      remove_saved_if_unchanged(entry, files);
      return true;
    });
    (void)co_await removing.receive();
    co_return fail(Code::session_changed);
  }

  std::string filename = entry.path.filename().string();
  const std::string save_id = hub.table->insert(hub.table->next_save_number(), std::move(entry));
  co_return SaveResult{save_id, std::move(filename)};
}

}  // namespace kivra::integrations
