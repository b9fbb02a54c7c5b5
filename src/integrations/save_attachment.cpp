/*
 * Turns a page's attachment request into a file in the downloads folder. It checks the ids and the
 * filename, requires a live session, fetches the asset through the session runner and decodes and
 * checks the base64 body. It then writes the bytes on the blocking pool through stage_and_save and
 * records the saved file in the hub's table under a new save id. The session is checked against
 * the scope taken at the start, both before the write and after it. A session that changed during
 * the write gets the new file removed again if it is still unchanged. read_attachment_request and
 * write_save_result convert between JSON and the request and result types.
 */
#include "integrations/save_attachment.h"

#include <boost/json/object.hpp>

#include <span>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/safe_id.h"
#include "gateway/origin.h"
#include "gateway/request.h"
#include "integrations/attachment_content.h"
#include "integrations/attachment_name.h"
#include "integrations/saved_attachment.h"
#include "session/runner.h"

namespace kivra::integrations {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Sent as the purpose query value of every media fetch built here.
constexpr std::string_view kAttachmentPurpose = "message_attachment";

// Puts the asset id in the path parameters and the conversation id and purpose in the query;
// save_attachment calls this only after both ids passed is_safe_id.
gateway::GatewayRequest media_fetch_request(const AttachmentRequest& request) {
  gateway::GatewayRequest fetch;
  fetch.operation = gateway::Operation::media_fetch;
  fetch.params["asset_id"] = request.asset_id;
  fetch.query["conversation_id"] = request.conversation_id;
  fetch.query["purpose"] = kAttachmentPurpose;
  return fetch;
}

// The decoded bytes and content type of a media reply body, or "unsafe_attachment".
struct Payload {
  std::vector<std::byte> bytes;
  std::string content_type;
};

// Every rejection here is unsafe_attachment: a body that is not an object, a missing or non-string
// bytes_base64, text that is not valid base64, or decoded bytes that are empty or over
// kAttachmentMaxBytes. A missing or non-string content_type becomes an empty string, and
// attachment_content_matches then judges it.
Result<Payload> read_payload(const json::value& body) {
  const auto* object = body.if_object();
  const json::value* encoded = object != nullptr ? object->if_contains("bytes_base64") : nullptr;
  if (encoded == nullptr || !encoded->is_string()) return fail(Code::unsafe_attachment);
  auto bytes = decode_base64_standard(encoded->get_string());
  if (!bytes || bytes->empty() || bytes->size() > kAttachmentMaxBytes) return fail(Code::unsafe_attachment);
  // `object` cannot be null here: `encoded` is only non-null when `object` is.
  const json::value* type = object->if_contains("content_type");
  std::string content_type = type != nullptr && type->is_string() ? std::string(type->get_string()) : std::string();
  return Payload{std::move(*bytes), std::move(content_type)};
}

}  // namespace

// The fields are read in the order asset_id, conversation_id, filename, and the first failure is
// returned, so the error names the earliest bad field.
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

// The filename in the reply is taken from the saved path, not from the request.
json::value write_save_result(const SaveResult& result) {
  json::object reply;
  reply["save_id"] = result.save_id;
  reply["filename"] = result.filename;
  return reply;
}

asio::awaitable<Result<SaveResult>> save_attachment(session::SessionState& state, AttachmentHub hub,
                                                    AttachmentRequest request) {
  // The cheap input checks run before any session or network work, so a bad request never reaches
  // the gateway.
  if (!is_safe_id(request.asset_id) || !is_safe_id(request.conversation_id)) co_return fail(Code::unsafe_attachment);
  if (!is_safe_attachment_name(request.filename)) co_return fail(Code::unsafe_attachment);
  // This scope is the reference for both session_is_current checks below.
  auto scope = co_await state.require_session();
  if (!scope) co_return fail(scope.error());

  auto reply = co_await session::run_session_operation(state, media_fetch_request(request));
  if (!reply) co_return fail(reply.error());
  // Runner errors pass through unchanged, while a reply that arrived with a non-success status
  // becomes attachment_unavailable.
  if (!session::is_success_status(reply->status)) co_return fail(Code::attachment_unavailable);
  auto payload = read_payload(reply->body);
  if (!payload) co_return fail(payload.error());
  reply->body = nullptr;  // the base64 text is no longer needed
  // The bytes are matched against the filename and content type before anything touches the disk.
  if (!attachment_content_matches(request.filename, payload->content_type, payload->bytes)) {
    co_return fail(Code::unsafe_attachment);
  }

  const AttachmentServices& services = *hub.services;
  const auto folder = downloads_folder(services);
  if (folder.empty()) co_return fail(Code::attachment_save_failed);
  // This is the last session check before the write. The task below captures everything by value,
  // or by move for the bytes, so it holds nothing from this coroutine frame.
  if (!state.session_is_current(*scope)) co_return fail(Code::session_changed);

  auto saving = hub.runtime->spawn_blocking(
      [folder, name = request.filename, bytes = std::move(payload->bytes),
       origin = gateway::gateway_origin_header(state.configuration().origin), scope = *scope,
       files = services.files] { return stage_and_save(folder, name, bytes, origin, scope, files); });
  // The result is nested: an empty outer result means the task delivered nothing
  // (attachment_save_failed), and an inner error is stage_and_save's own code, passed on.
  auto saved = co_await saving.receive();
  if (!saved) co_return fail(Code::attachment_save_failed);
  if (!*saved) co_return fail(saved->error());
  SavedAttachment entry = std::move(**saved);

  // If the session changed during the write, the file is removed only if it is still unchanged,
  // the removal is awaited and its outcome ignored, and the command reports session_changed.
  if (!state.session_is_current(*scope)) {
    auto removing = hub.runtime->spawn_blocking([entry, files = services.files] {
      remove_saved_if_unchanged(entry, files);
      return true;
    });
    (void)co_await removing.receive();
    co_return fail(Code::session_changed);
  }

  // The name is read before `entry` is moved into the table.
  std::string filename = entry.path.filename().string();
  const std::string save_id = hub.table->insert(hub.table->next_save_number(), std::move(entry));
  co_return SaveResult{save_id, std::move(filename)};
}

}  // namespace kivra::integrations
