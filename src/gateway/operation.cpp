/*
 * Builds the gateway's operation table at compile time and answers lookups from it. Per-row arrays
 * of permitted keys feed small constexpr builders that return an OperationSpec; modifier builders
 * take a row by value and set one flag, so they compose by nesting inside the table initializer. A
 * parallel array of names is derived from the rows. static_asserts then hold the table to the
 * rules request preparation relies on: row order matches enum order, key lists agree with body
 * encoding, remember goes with sign_in, and path placeholders are known and unique. The public
 * functions index the table directly or search the name array.
 */
#include "gateway/operation.h"

#include <algorithm>

namespace kivra::gateway {
namespace {

using Keys = std::span<const std::string_view>;

// ---- permitted keys ------------------------------------------------------------------------------

constexpr std::string_view kLoginBody[] = {"identifier", "password"};
// Each array is the full set of keys one or more rows permit; prepare_gateway_request checks
// membership only, so order inside an array carries no meaning. An array named by several rows,
// such as kUserIdBody for contact_add and group_member_add, binds all of them at once.
constexpr std::string_view kRegisterBody[] = {"email",        "phone",
                                              "password",     "display_name",
                                              "registration_disclaimer_version",
                                              "registration_disclaimer_accepted"};
constexpr std::string_view kRegistrationResendBody[] = {"email", "registration_flow"};
constexpr std::string_view kRegistrationConfirmBody[] = {"email", "registration_flow", "code"};
constexpr std::string_view kRecoveryStartBody[] = {"email"};
constexpr std::string_view kRecoveryCompleteBody[] = {"token", "password"};
constexpr std::string_view kProfileUpdateBody[] = {"display_name", "nickname", "status_text", "locale", "theme"};
constexpr std::string_view kDiscoveryConsentBody[] = {"email", "phone"};
constexpr std::string_view kUserIdBody[] = {"user_id"};
constexpr std::string_view kPeopleSearchBody[] = {"q", "mode", "limit", "cursor"};
// Arrays ending in Query become a row's query_keys through no_body; every other array here is a
// body key list passed to json_body, so no single row carries both kinds.
constexpr std::string_view kConversationsSearchQuery[] = {"q", "type", "limit"};
constexpr std::string_view kConversationsListQuery[] = {"limit", "before_created_at", "before_conversation_id"};
constexpr std::string_view kDirectOpenBody[] = {"peer_user_id"};
constexpr std::string_view kGroupCreateBody[] = {"chat_id", "name", "description", "avatar_asset_id",
                                                 "member_user_ids"};
constexpr std::string_view kGroupOrChannelUpdateBody[] = {"name", "description", "avatar_asset_id"};
constexpr std::string_view kChannelCreateBody[] = {"channel_id", "name", "description", "avatar_asset_id",
                                                   "publisher_user_ids"};
constexpr std::string_view kPostBody[] = {"body", "idempotency_key", "attachments"};
constexpr std::string_view kMessageListQuery[] = {"before_sequence", "limit"};
constexpr std::string_view kMessageContextQuery[] = {"around_sequence", "before", "after"};
constexpr std::string_view kMessageSearchQuery[] = {"q", "chat_id", "limit", "offset"};
constexpr std::string_view kMessageSendBody[] = {"body",
                                                 "idempotency_key",
                                                 "reply_to_message_id",
                                                 "forward_from_chat_id",
                                                 "forward_from_message_id",
                                                 "ciphertext",
                                                 "ratchet_session_id",
                                                 "ratchet_counter",
                                                 "previous_chain_length",
                                                 "attachments"};
constexpr std::string_view kMessageEditBody[] = {"body"};
constexpr std::string_view kReceiptBody[] = {"sequence"};
constexpr std::string_view kMediaBeginBody[] = {"kind", "filename", "declared_size_bytes"};
// Shared by media_upload and profile_avatar_update; the same two keys are permitted for both, and
// only each row's body_encoding decides how they become bytes.
constexpr std::string_view kUploadBody[] = {"bytes_base64", "content_type"};
constexpr std::string_view kMediaFinalizeBody[] = {"size_bytes", "mime_type", "filename", "metadata"};
// Used by media_metadata, media_preview and media_fetch; "conversation_id" is also the third place
// names_secret_chat looks for a chat id.
constexpr std::string_view kMediaQuery[] = {"conversation_id", "purpose"};

// ---- row builders ----------------------------------------------------------------------------------

constexpr OperationSpec no_body(Operation op, std::string_view name, HttpMethod method, std::string_view path,
                                AuthMode auth, Keys query = {}) {
  // Empty body_keys together with BodyEncoding::none keeps the rule that a row has body keys
  // exactly when it has an encoding; the flags and accept not listed keep their member defaults
  // (false and empty).
  return OperationSpec{op, name, method, path, auth, ResponseKind::json, query, {}, BodyEncoding::none};
}

// No query keys are set, so a row built here never carries both query and body keys; its reply
// defaults to json until with_response changes it.
constexpr OperationSpec json_body(Operation op, std::string_view name, HttpMethod method, std::string_view path,
                                  AuthMode auth, Keys body) {
  return OperationSpec{op, name, method, path, auth, ResponseKind::json, {}, body, BodyEncoding::json};
}

// Each modifier takes the row by value and returns the changed copy, so they nest:
// refusing_secret_chats(with_response(no_body(...), ResponseKind::binary)) yields one row with
// both changes.
constexpr OperationSpec with_response(OperationSpec spec, ResponseKind kind) {
  spec.response = kind;
  return spec;
}

// Every sign_in row must be wrapped here and no other row may be; only_sign_in_accepts_remember
// stops compilation in either case.
constexpr OperationSpec accepting_remember(OperationSpec spec) {
  spec.accepts_remember = true;
  return spec;
}

// prepare_gateway_request then refuses the request with secret_chat_unavailable when
// names_secret_chat finds a chat id beginning "sch_".
constexpr OperationSpec refusing_secret_chats(OperationSpec spec) {
  spec.refuses_secret_chats = true;
  return spec;
}

// Used on the two password-recovery rows only.
constexpr OperationSpec with_origin_header(OperationSpec spec) {
  spec.sends_origin_header = true;
  return spec;
}

// Applied to a json_body row, so body_keys stay non-empty while the encoding changes, which keeps
// no_row_has_query_and_body_keys true.
constexpr OperationSpec with_encoding(OperationSpec spec, BodyEncoding encoding) {
  spec.body_encoding = encoding;
  return spec;
}

using enum Operation;
using enum HttpMethod;
using enum AuthMode;

// registration_offer has no HTTP form; its method is a placeholder never read.
constexpr OperationSpec local_answer(Operation op, std::string_view name) {
  // The empty path has no segments, so the placeholder check passes trivially;
  // prepare_gateway_request refuses answered_locally before the path or method would be used.
  OperationSpec spec = no_body(op, name, HttpMethod::get, "", AuthMode::public_);
  spec.answered_locally = true;
  return spec;
}

// The builders leave accept empty; this row is the only one in the table that sets it, so every
// other request goes out with kDefaultAccept.
constexpr OperationSpec register_row() {
  OperationSpec spec = json_body(register_, "register", post, "/v1/auth/register", public_, kRegisterBody);
  spec.accept = "application/json; registration-flow=1";
  return spec;
}

constexpr OperationSpec group_member_add_row() {
  OperationSpec spec =
      json_body(group_member_add, "group_member_add", post, "/v1/chats/groups/:group_id/members", bearer, kUserIdBody);
  // On top of key membership, prepare_body then requires the body's user_id to be present, a
  // string and a safe id; otherwise the request is invalid_request.
  spec.requires_safe_body_user_id = true;
  return spec;
}

// clang-format off
constexpr std::array<OperationSpec, kOperationCount> kCatalogue = {
  with_response(no_body(health, "health", get, "/healthz", public_), ResponseKind::health),
  local_answer(registration_offer, "registration_offer"),
  accepting_remember(json_body(login, "login", post, "/v1/auth/login", sign_in, kLoginBody)),
  no_body(logout, "logout", post, "/v1/auth/logout", sign_out),
  register_row(),
  json_body(registration_resend, "registration_resend", post, "/v1/auth/register/resend", public_, kRegistrationResendBody),
  accepting_remember(json_body(registration_confirm, "registration_confirm", post, "/v1/auth/register/confirm", sign_in, kRegistrationConfirmBody)),
  with_origin_header(json_body(recovery_start, "recovery_start", post, "/v1/auth/password-recovery/request", public_, kRecoveryStartBody)),
  with_origin_header(json_body(recovery_complete, "recovery_complete", post, "/v1/auth/password-recovery/confirm", public_, kRecoveryCompleteBody)),
  no_body(profile_get, "profile_get", get, "/v1/profile", bearer),
  json_body(profile_update, "profile_update", patch, "/v1/profile", bearer, kProfileUpdateBody),
  no_body(profile_public, "profile_public", get, "/v1/profiles/:user_id", bearer),
  no_body(discovery_consent_get, "discovery_consent_get", get, "/v1/profile/discovery", bearer),
  json_body(discovery_consent_update, "discovery_consent_update", patch, "/v1/profile/discovery", bearer, kDiscoveryConsentBody),
  no_body(contacts_list, "contacts_list", get, "/v1/contacts", bearer),
  json_body(contact_add, "contact_add", post, "/v1/contacts", bearer, kUserIdBody),
  no_body(contact_remove, "contact_remove", delete_, "/v1/contacts/:user_id", bearer),
  json_body(people_search, "people_search", post, "/v1/discovery/users", bearer, kPeopleSearchBody),
  no_body(conversations_search, "conversations_search", get, "/v1/discovery/conversations", bearer, kConversationsSearchQuery),
  no_body(conversations_list, "conversations_list", get, "/v1/chats", bearer, kConversationsListQuery),
  json_body(direct_open, "direct_open", post, "/v1/chats/direct", bearer, kDirectOpenBody),
  no_body(direct_hide, "direct_hide", delete_, "/v1/chats/direct/:chat_id", bearer),
  json_body(group_create, "group_create", post, "/v1/chats/groups", bearer, kGroupCreateBody),
  no_body(group_join, "group_join", post, "/v1/discovery/groups/:group_id/join", bearer),
  group_member_add_row(),
  json_body(group_update, "group_update", put, "/v1/chats/groups/:group_id", bearer, kGroupOrChannelUpdateBody),
  no_body(group_close, "group_close", post, "/v1/chats/groups/:group_id/close", bearer),
  no_body(group_remove, "group_remove", delete_, "/v1/chats/groups/:group_id", bearer),
  json_body(channel_create, "channel_create", post, "/v1/channels", bearer, kChannelCreateBody),
  no_body(channel_subscribe, "channel_subscribe", post, "/v1/discovery/channels/:channel_id/subscribe", bearer),
  json_body(channel_update, "channel_update", put, "/v1/channels/:channel_id", bearer, kGroupOrChannelUpdateBody),
  no_body(channel_close, "channel_close", post, "/v1/channels/:channel_id/close", bearer),
  no_body(channel_remove, "channel_remove", delete_, "/v1/channels/:channel_id", bearer),
  json_body(channel_post, "channel_post", post, "/v1/channels/:channel_id/posts", bearer, kPostBody),
  json_body(channel_comment, "channel_comment", post, "/v1/channels/:channel_id/posts/:message_id/comments", bearer, kPostBody),
  no_body(message_list, "message_list", get, "/v1/chats/:chat_id/messages", bearer, kMessageListQuery),
  no_body(message_context, "message_context", get, "/v1/chats/:chat_id/messages/context", bearer, kMessageContextQuery),
  refusing_secret_chats(no_body(message_search, "message_search", get, "/v1/search/messages", bearer, kMessageSearchQuery)),
  refusing_secret_chats(json_body(message_send, "message_send", post, "/v1/chats/:chat_id/messages", bearer, kMessageSendBody)),
  refusing_secret_chats(json_body(message_edit, "message_edit", patch, "/v1/chats/:chat_id/messages/:message_id", bearer, kMessageEditBody)),
  no_body(message_delete, "message_delete", delete_, "/v1/chats/:chat_id/messages/:message_id", bearer),
  no_body(receipts_summary, "receipts_summary", get, "/v1/receipts/chats/:chat_id/summary", bearer),
  json_body(receipt_receive, "receipt_receive", post, "/v1/receipts/chats/:chat_id/delivered", bearer, kReceiptBody),
  json_body(receipt_read, "receipt_read", post, "/v1/receipts/chats/:chat_id/read", bearer, kReceiptBody),
  json_body(media_begin, "media_begin", post, "/v1/uploads", bearer, kMediaBeginBody),
  with_encoding(json_body(media_upload, "media_upload", put, "/v1/uploads/:upload_id/binary", bearer, kUploadBody), BodyEncoding::upload_bytes),
  json_body(media_finalize, "media_finalize", post, "/v1/uploads/:upload_id/finalize", bearer, kMediaFinalizeBody),
  refusing_secret_chats(no_body(media_metadata, "media_metadata", get, "/v1/media/assets/:asset_id", bearer, kMediaQuery)),
  refusing_secret_chats(with_response(no_body(media_preview, "media_preview", get, "/v1/media/assets/:asset_id/preview", bearer, kMediaQuery), ResponseKind::binary)),
  refusing_secret_chats(with_response(no_body(media_fetch, "media_fetch", get, "/v1/media/assets/:asset_id/binary", bearer, kMediaQuery), ResponseKind::binary)),
  with_response(no_body(profile_avatar, "profile_avatar", get, "/v1/profiles/:user_id/avatar", bearer), ResponseKind::binary),
  with_encoding(json_body(profile_avatar_update, "profile_avatar_update", patch, "/v1/profile", bearer, kUploadBody), BodyEncoding::avatar_multipart),
};
// clang-format on

constexpr std::array<std::string_view, kOperationCount> make_names() {
  // Entry i is row i's name; since rows_are_in_index_order holds, it is also the name of Operation
  // i, which find_operation relies on when it turns a position back into an enumerator.
  std::array<std::string_view, kOperationCount> names{};
  for (std::size_t i = 0; i < kOperationCount; ++i) names[i] = kCatalogue[i].name;
  return names;
}

// Evaluated at compile time, so operation_names and find_operation only read a fixed array.
constexpr std::array<std::string_view, kOperationCount> kNames = make_names();

// Compile-time checks of the table's invariants, which request preparation relies on.
constexpr bool rows_are_in_index_order() {
  // operation_spec indexes by the enum's value, so row i must describe Operation i. Two swapped
  // rows fail here, and so does a table written short, since trailing rows are then
  // value-initialised with operation 0 (health).
  for (std::size_t i = 0; i < kOperationCount; ++i) {
    if (static_cast<std::size_t>(kCatalogue[i].operation) != i) return false;
  }
  return true;
}

// Two rules per row: never both query and body keys, and body keys present exactly when the
// encoding is not none. prepare_body relies on the second: with none it refuses any non-empty
// body, otherwise it checks each key against body_keys.
constexpr bool no_row_has_query_and_body_keys() {
  for (const auto& spec : kCatalogue) {
    if (!spec.query_keys.empty() && !spec.body_keys.empty()) return false;
    if (spec.body_keys.empty() != (spec.body_encoding == BodyEncoding::none)) return false;
  }
  return true;
}

// Checked both ways, so login and registration_confirm must accept remember and no other row may.
constexpr bool only_sign_in_accepts_remember() {
  for (const auto& spec : kCatalogue) {
    if (spec.accepts_remember != (spec.auth == AuthMode::sign_in)) return false;
  }
  return true;
}

// Every placeholder is one of the known names and occurs at most once in its template.
constexpr bool placeholders_are_known_and_unique() {
  // Segments are split on '/' exactly as append_path splits them. For
  // "/v1/channels/:channel_id/posts/:message_id/comments" the segments are "", "v1", "channels",
  // ":channel_id", "posts", ":message_id", "comments"; channel_id and message_id are each counted
  // once and found in the list. append_path compares its count of filled placeholders with the
  // number of params, which is only meaningful if no placeholder repeats.
  constexpr std::string_view known[] = {"user_id", "chat_id", "group_id", "channel_id",
                                        "message_id", "upload_id", "asset_id"};
  for (const auto& spec : kCatalogue) {
    std::size_t seen[std::size(known)] = {};
    std::string_view rest = spec.path;
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string_view segment = rest.substr(0, slash);
      // With no slash left, the last segment is all of rest and the loop ends after it.
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
      if (!segment.starts_with(':')) continue;
      bool found = false;
      for (std::size_t k = 0; k < std::size(known); ++k) {
        if (segment.substr(1) == known[k]) {
          found = true;
          if (++seen[k] > 1) return false;
        }
      }
      if (!found) return false;
    }
  }
  return true;
}

// The final row must describe the last enumerator, profile_avatar_update.
static_assert(kCatalogue.back().operation == Operation::profile_avatar_update);
static_assert(rows_are_in_index_order());
static_assert(no_row_has_query_and_body_keys());
static_assert(only_sign_in_accepts_remember());
static_assert(placeholders_are_known_and_unique());

}  // namespace

// Constant time by direct indexing; operation must be one of the 52 enumerators, which holds for
// any value produced by find_operation.
const OperationSpec& operation_spec(Operation operation) noexcept {
  return kCatalogue[static_cast<std::size_t>(operation)];
}

std::span<const OperationSpec> operation_catalogue() noexcept { return kCatalogue; }

std::string_view operation_name(Operation operation) noexcept { return operation_spec(operation).name; }

std::span<const std::string_view> operation_names() noexcept { return kNames; }

// Linear search over the 52 names with exact byte comparison, so "Login" matches nothing. "login"
// sits at position 2 and comes back as Operation::login.
std::optional<Operation> find_operation(std::string_view name) noexcept {
  const auto it = std::find(kNames.begin(), kNames.end(), name);
  if (it == kNames.end()) return std::nullopt;
  return static_cast<Operation>(it - kNames.begin());
}

// The switch names all five enumerators; the final return is reached only by a value outside them.
std::string_view method_text(HttpMethod method) noexcept {
  switch (method) {
    case HttpMethod::get: return "GET";
    case HttpMethod::post: return "POST";
    case HttpMethod::put: return "PUT";
    case HttpMethod::delete_: return "DELETE";
    case HttpMethod::patch: return "PATCH";
  }
  return "GET";
}

ResponseKind response_kind(Operation operation) noexcept { return operation_spec(operation).response; }

// The binary cap applies only to a 2xx reply of a binary operation. media_fetch with status 200
// gets 26214400, with status 404 it gets 67108864 like any JSON reply, and a health reply gets
// 4096 whatever its status.
std::size_t reply_body_cap(ResponseKind kind, unsigned status) noexcept {
  if (kind == ResponseKind::health) return kHealthReplyCap;
  if (kind == ResponseKind::binary && status >= 200 && status <= 299) return kBinaryReplyCap;
  return kReplyCap;
}

}  // namespace kivra::gateway
