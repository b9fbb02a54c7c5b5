// Uploads and media assets. An upload goes pending (begun) → uploaded (bytes received, may be sent
// again) → finalized (an asset made); its asset is "ready" at once, a video "processing" for a while
// first, and a photo whose bytes are no image of its type "failed".
//
//   POST /v1/uploads                         201 {upload_id, status "pending", max_size_bytes,
//                                            binary_upload_url}; 400 invalid_kind, invalid_filename,
//                                            invalid_size; 413 file_too_large (over 25 MiB)
//   PUT  /v1/uploads/:upload_id/binary       200 {upload_id, status "uploaded", size_bytes}: the raw
//                                            bytes, exactly the declared size (400 size_mismatch), of a
//                                            type that fits the kind (415 unsupported_media_type);
//                                            409 upload_finalized; 404 upload_not_found
//   POST /v1/uploads/:upload_id/finalize     200 {asset_id, status, kind, mime_type, size_bytes} (the same
//                                            again when finalized before); 409 upload_incomplete; 400
//                                            size_mismatch, mime_mismatch, invalid_metadata
//   GET  /v1/media/assets/:asset_id          200 {asset_id, kind, status, mime_type, size_bytes, filename,
//                                            metadata, created_at}
//   GET  /v1/media/assets/:asset_id/preview  200 a photo's bytes; 404 preview_unavailable for other kinds
//   GET  /v1/media/assets/:asset_id/binary   200 the bytes
// An asset is seen by its uploader, and, with `conversation_id` naming a readable conversation where a
// message carries it, by that conversation's members; otherwise 404 asset_not_found. `purpose` is
// "message_attachment" when given (400 invalid_purpose). Content before "ready" is 409 asset_not_ready,
// of a failed asset 409 asset_failed.
#include <boost/json/object.hpp>

#include <array>

#include "base/json_write.h"
#include "dev_gateway/route_kit.h"
#include "dev_gateway/views.h"

namespace kivra::dev_gateway {

namespace json = boost::json;

namespace {

// The upload size cap, checked against the declared size at begin and reported to the client as
// max_size_bytes.
constexpr std::int64_t kMaxUploadBytes = 26'214'400;
// The limit is on the compact JSON serialization of the metadata object, in bytes, not on its
// member count.
constexpr std::size_t kMaxMetadataBytes = 4096;
// Counted with characters(), so a multibyte character counts once.
constexpr std::size_t kMaxFilenameCharacters = 255;

// The media types the gateway stores, as the program names them.
constexpr std::array<std::string_view, 16> kMediaTypes = {
    "application/octet-stream", "application/pdf", "application/zip", "text/plain", "image/png", "image/jpeg",
    "image/webp",               "image/gif",       "image/avif",      "audio/webm", "audio/ogg", "audio/mpeg",
    "audio/mp4",                "audio/wav",       "video/webm",      "video/mp4"};

// Drops any parameters after ';', trims and lowercases the rest, then accepts it only if it is one
// of kMediaTypes. For example, "Image/PNG; q=1" becomes "image/png". Any other type yields
// nothing.
std::optional<std::string> known_media_type(std::string_view declared) {
  const std::string type = lower_ascii(trim(declared.substr(0, declared.find(';'))));
  for (const auto known : kMediaTypes) {
    if (type == known) return type;
  }
  return std::nullopt;
}

// Photo, video and voice uploads must carry an image/, video/ or audio/ type. Every other kind,
// including "file", accepts any known type.
bool fits_kind(std::string_view kind, std::string_view type) {
  if (kind == "photo") return type.starts_with("image/");
  if (kind == "video") return type.starts_with("video/");
  if (kind == "voice") return type.starts_with("audio/");
  return true;
}

// Checks only the leading signature bytes of the four image types that have a check here. WebP
// needs at least 12 bytes with "WEBP" at offset 8. Every other type, and so every non-photo asset,
// passes.
bool looks_like(std::string_view type, std::string_view bytes) {
  if (type == "image/png") return bytes.starts_with("\x89PNG\r\n\x1A\n");
  if (type == "image/jpeg") return bytes.starts_with("\xFF\xD8\xFF");
  if (type == "image/gif") return bytes.starts_with("GIF8");
  if (type == "image/webp") return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
  return true;
}

// Failure overrides timing. Otherwise the asset is "processing" until `now` reaches ready_at, then
// "ready".
std::string_view status_of(const Asset& asset, Millis now) {
  if (asset.failed) return "failed";
  return asset.ready_at > now ? "processing" : "ready";
}

// A filename member that is absent yields an empty string, which callers treat as "not given". A
// filename that is present must be non-empty after trimming, within the character limit, free of
// control characters and free of '/' or '\'.
Checked<std::string> read_filename(Call& call) {
  auto filename = optional_text(call, "filename", "invalid_filename");
  if (!filename) return std::unexpected(std::move(filename.error()));
  if (!*filename) return std::string();
  const std::string name(trim(**filename));
  if (name.empty() || characters(name) > kMaxFilenameCharacters || has_control(name) ||
      name.find_first_of("/\\") != std::string::npos) {
    return refuse(400, "invalid_filename");
  }
  return name;
}

// An upload owned by another account answers 404, exactly like one that does not exist, so its
// existence is not revealed.
Checked<Upload*> own_upload(Call& call) {
  const auto found = call.store.uploads.find(call.param("upload_id"));
  if (found == call.store.uploads.end() || found->second.owner != call.caller) return refuse(404, "upload_not_found");
  return &found->second;
}

// Validation runs in a fixed order: kind, then filename, then size. The first failure decides the
// error. The size must be at least 1.
HttpReply media_begin(Call& call) {
  auto kind = required_text(call, "kind", "invalid_kind");
  if (!kind) return std::move(kind.error());
  if (*kind != "photo" && *kind != "video" && *kind != "voice" && *kind != "file") return error_reply(400, "invalid_kind");
  auto filename = read_filename(call);
  if (!filename) return std::move(filename.error());
  auto size = integer_member(call, "declared_size_bytes", 1, INT64_MAX, std::nullopt, "invalid_size");
  if (!size) return std::move(size.error());
  // A size above the cap gets 413 rather than the 400 that integer_member gives for values below
  // 1.
  if (*size > kMaxUploadBytes) return error_reply(413, "file_too_large");
  Upload upload;
  upload.id = call.store.new_id("upl_");
  upload.owner = call.caller;
  upload.kind = *kind;
  upload.filename = *filename;
  upload.declared_size = static_cast<std::uint64_t>(*size);
  // The reply is built before the upload is moved into the store, because moving it leaves
  // `upload.id` unusable.
  json::object reply{{"upload_id", upload.id},
                     {"status", "pending"},
                     {"max_size_bytes", kMaxUploadBytes},
                     {"binary_upload_url", call.options.issuer + "/v1/uploads/" + upload.id + "/binary"}};
  call.store.uploads.emplace(upload.id, std::move(upload));
  return json_reply(201, reply);
}

// Sending bytes again while the upload is still "uploaded" replaces both the bytes and the content
// type. Only after finalize is a resend refused.
HttpReply media_upload(Call& call) {
  auto upload = own_upload(call);
  if (!upload) return std::move(upload.error());
  Upload& found = **upload;
  if (found.state == UploadState::finalized) return error_reply(409, "upload_finalized");
  const auto declared = call.request.header("Content-Type");
  const auto type = declared ? known_media_type(*declared) : std::nullopt;
  // A missing or unknown Content-Type, or one that does not fit the upload's kind, answers 415.
  // These checks run before the body length is compared.
  if (!type || !fits_kind(found.kind, *type)) return error_reply(415, "unsupported_media_type");
  // The body must match the size declared at begin exactly, byte for byte.
  if (call.request.body.size() != found.declared_size) return error_reply(400, "size_mismatch");
  found.content_type = *type;
  // The bytes are held in a shared pointer so the asset made at finalize can share them with the
  // upload instead of copying them.
  found.bytes = std::make_shared<const std::string>(call.request.body);
  found.state = UploadState::uploaded;
  return json_reply(200, json::object{{"upload_id", found.id}, {"status", "uploaded"}, {"size_bytes", found.bytes->size()}});
}

// Status is computed at reply time, so a video finalized earlier can report "processing" and later
// "ready".
json::object finalized_json(const Asset& asset, Millis now) {
  return {{"asset_id", asset.id},
          {"status", status_of(asset, now)},
          {"kind", asset.kind},
          {"mime_type", asset.mime_type},
          {"size_bytes", asset.bytes->size()}};
}

// Finalize is repeatable: once finalized, it returns the stored asset with its current status and
// does not validate the body again.
HttpReply media_finalize(Call& call) {
  auto upload = own_upload(call);
  if (!upload) return std::move(upload.error());
  Upload& found = **upload;
  if (found.state == UploadState::finalized) return json_reply(200, finalized_json(call.store.assets.at(found.asset_id), call.now));
  if (found.state != UploadState::uploaded) return error_reply(409, "upload_incomplete");
  // size_bytes may be 0 here, but it must equal the stored byte count, so any mismatch answers 400
  // size_mismatch.
  auto size = integer_member(call, "size_bytes", 0, INT64_MAX, std::nullopt, "size_mismatch");
  if (!size) return std::move(size.error());
  if (static_cast<std::uint64_t>(*size) != found.bytes->size()) return error_reply(400, "size_mismatch");
  auto mime = required_text(call, "mime_type", "mime_mismatch");
  if (!mime) return std::move(mime.error());
  // The client's mime_type is normalized the same way as the upload's Content-Type. An unknown
  // type yields nothing, which never equals the stored type.
  if (known_media_type(*mime) != found.content_type) return error_reply(400, "mime_mismatch");
  auto filename = read_filename(call);
  if (!filename) return std::move(filename.error());
  json::object metadata;
  // Null metadata is treated the same as absent metadata and leaves an empty object.
  if (const auto* value = call.member("metadata"); value != nullptr && !value->is_null()) {
    if (!value->is_object() || serialize_compact(*value).size() > kMaxMetadataBytes) {
      return error_reply(400, "invalid_metadata");
    }
    metadata = value->as_object();
  }
  Asset asset;
  asset.id = call.store.new_id("ast_");
  asset.owner = call.caller;
  asset.kind = found.kind;
  asset.mime_type = found.content_type;
  // A filename given at finalize replaces the one given at begin. Omitting it keeps the begin
  // filename, which may itself be empty.
  asset.filename = filename->empty() ? found.filename : *filename;
  asset.metadata = std::move(metadata);
  asset.bytes = found.bytes;
  asset.created_at = call.now;
  // Only videos get a processing delay. For example, with a video_processing of 5000 ms, an asset
  // finalized at t=1000 is ready from t=6000.
  asset.ready_at = found.kind == "video" ? call.now + call.options.video_processing.count() : call.now;
  // A photo whose bytes fail the signature check is marked failed permanently. It still becomes an
  // asset and the upload is still finalized.
  asset.failed = found.kind == "photo" && !looks_like(asset.mime_type, *asset.bytes);
  found.state = UploadState::finalized;
  found.asset_id = asset.id;
  // The reply is built from the stored copy, because `asset` was moved into the map.
  const auto& stored = call.store.assets.emplace(asset.id, std::move(asset)).first->second;
  return json_reply(200, finalized_json(stored, call.now));
}

// The asset of the path, if the caller may see it.
Checked<const Asset*> visible_asset(Call& call) {
  // Both query values are optional. A null pointer means the parameter was absent.
  const std::string* conversation_id = call.query_value("conversation_id");
  const std::string* purpose = call.query_value("purpose");
  // A secret-chat conversation_id is refused before the asset is even looked up.
  if (conversation_id != nullptr && names_secret_chat(*conversation_id)) {
    return refuse(400, "secret_chat_unavailable");
  }
  if (purpose != nullptr && *purpose != "message_attachment") return refuse(400, "invalid_purpose");
  const auto found = call.store.assets.find(call.param("asset_id"));
  if (found == call.store.assets.end()) return refuse(404, "asset_not_found");
  const Asset& asset = found->second;
  // The uploader sees the asset whatever conversation_id says.
  if (asset.owner == call.caller) return &asset;
  // Every refusal to a non-owner is 404 asset_not_found, the same answer as for a missing asset.
  if (conversation_id == nullptr) return refuse(404, "asset_not_found");
  const auto chat = call.store.chat_index(*conversation_id);
  // The conversation must exist, the caller must be able to read it, and the asset must be
  // recorded as attached there.
  if (!chat || !can_read(call.store.chats[*chat], call.caller) || !asset.conversations.contains(*chat)) {
    return refuse(404, "asset_not_found");
  }
  return &asset;
}

// An empty filename is reported as JSON null. Metadata and status are reported even for processing
// or failed assets.
HttpReply media_metadata(Call& call) {
  auto asset = visible_asset(call);
  if (!asset) return std::move(asset.error());
  const Asset& found = **asset;
  return json_reply(200, json::object{{"asset_id", found.id},
                                      {"kind", found.kind},
                                      {"status", status_of(found, call.now)},
                                      {"mime_type", found.mime_type},
                                      {"size_bytes", found.bytes->size()},
                                      {"filename", found.filename.empty() ? json::value(nullptr) : json::value(found.filename)},
                                      {"metadata", found.metadata},
                                      {"created_at", format_time(found.created_at)}});
}

// Gates byte access on top of visibility. Failed is tested first, so a failed photo never reports
// asset_not_ready.
Checked<const Asset*> content_of(Call& call) {
  auto asset = visible_asset(call);
  if (!asset) return asset;
  const std::string_view status = status_of(**asset, call.now);
  if (status == "failed") return refuse(409, "asset_failed");
  if (status != "ready") return refuse(409, "asset_not_ready");
  return asset;
}

HttpReply media_preview(Call& call) {
  auto asset = content_of(call);
  if (!asset) return std::move(asset.error());
  // Kind is checked only after readiness, so a processing video answers 409, not 404.
  if ((*asset)->kind != "photo") return error_reply(404, "preview_unavailable");
  return bytes_reply((*asset)->mime_type, (*asset)->bytes);
}

HttpReply media_fetch(Call& call) {
  auto asset = content_of(call);
  if (!asset) return std::move(asset.error());
  return bytes_reply((*asset)->mime_type, (*asset)->bytes);
}

// The body members the begin route reads.
constexpr std::string_view kBeginBody[] = {"kind", "filename", "declared_size_bytes"};
// The body members finalize reads.
constexpr std::string_view kFinalizeBody[] = {"size_bytes", "mime_type", "filename", "metadata"};
// Every asset route takes the same two query parameters that visible_asset reads.
constexpr std::string_view kMediaQuery[] = {"conversation_id", "purpose"};

constexpr Access kBearer = Access::bearer;
// Each route names its method, path pattern, bearer access, body kind, query names, body names and
// handler. Uploads read a raw body only on the binary PUT.
constexpr Route kRoutes[] = {
    {"POST", "/v1/uploads", kBearer, BodyKind::json, {}, kBeginBody, media_begin},
    {"PUT", "/v1/uploads/:upload_id/binary", kBearer, BodyKind::raw, {}, {}, media_upload},
    {"POST", "/v1/uploads/:upload_id/finalize", kBearer, BodyKind::json, {}, kFinalizeBody, media_finalize},
    {"GET", "/v1/media/assets/:asset_id", kBearer, BodyKind::none, kMediaQuery, {}, media_metadata},
    {"GET", "/v1/media/assets/:asset_id/preview", kBearer, BodyKind::none, kMediaQuery, {}, media_preview},
    {"GET", "/v1/media/assets/:asset_id/binary", kBearer, BodyKind::none, kMediaQuery, {}, media_fetch},
};

}  // namespace

// Exposes the static route table without copying it.
std::span<const Route> media_routes() { return kRoutes; }

}  // namespace kivra::dev_gateway
