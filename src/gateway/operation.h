// The closed catalogue of gateway operations. Every call the program makes to the gateway names one
// `Operation`; its `OperationSpec` fixes the HTTP method, the path template, how the call is
// authenticated, which query keys and body keys it may carry, how its body is encoded, how its reply is
// read, and the few special rules of single operations (extra headers, `remember`, secret chats).
//
// The table is a compile-time constant indexed by the operation; nothing in it is configurable. A
// request is held against its entry before any traffic (see prepare.h). Operation names are the
// snake_case texts of the JSON form; they are case-sensitive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kivra::gateway {

// The 52 operations, in their fixed index order 0..51. "register" is a C++ keyword, so its enumerator
// carries a trailing underscore (`register_`); its JSON name does not. The same goes for
// `AuthMode::public_` and `HttpMethod::delete_` below.
enum class Operation : std::uint8_t {
  health,
  registration_offer,
  login,
  logout,
  register_,
  registration_resend,
  registration_confirm,
  recovery_start,
  recovery_complete,
  profile_get,
  profile_update,
  profile_public,
  discovery_consent_get,
  discovery_consent_update,
  contacts_list,
  contact_add,
  contact_remove,
  people_search,
  conversations_search,
  conversations_list,
  direct_open,
  direct_hide,
  group_create,
  group_join,
  group_member_add,
  group_update,
  group_close,
  group_remove,
  channel_create,
  channel_subscribe,
  channel_update,
  channel_close,
  channel_remove,
  channel_post,
  channel_comment,
  message_list,
  message_context,
  message_search,
  message_send,
  message_edit,
  message_delete,
  receipts_summary,
  receipt_receive,
  receipt_read,
  media_begin,
  media_upload,
  media_finalize,
  media_metadata,
  media_preview,
  media_fetch,
  profile_avatar,
  profile_avatar_update,
};

inline constexpr std::size_t kOperationCount = 52;

enum class HttpMethod : std::uint8_t { get, post, put, delete_, patch };

// How an operation is authenticated (the session layer acts on it).
enum class AuthMode : std::uint8_t {
  public_,   // sent without credentials
  bearer,    // sent with the current access token ("Authorization: Bearer <token>")
  sign_in,   // sent without credentials; a 2xx reply carries the token pair of a new session
  sign_out,  // never sent as such: the session layer ends the session and revokes it
};

// How a reply body is read.
enum class ResponseKind : std::uint8_t {
  json,    // parsed as JSON
  binary,  // returned as bytes in a BinaryPayload
  health,  // must say the service is up
};

// How a permitted request body goes on the wire.
enum class BodyEncoding : std::uint8_t {
  none,              // the operation takes no body
  json,              // compact JSON, keys sorted, "application/json"
  upload_bytes,      // {bytes_base64, content_type} decoded to raw bytes with a canonical media type
  avatar_multipart,  // {bytes_base64, content_type} checked as an image and sent as a one-part form
};

// One row of the catalogue. Key lists are consulted by membership only.
struct OperationSpec {
  Operation operation;
  std::string_view name;                        // the JSON name
  HttpMethod method;                            // unused when `answered_locally`
  std::string_view path;                        // "/" segments, placeholders ":name"; empty when local
  AuthMode auth;
  ResponseKind response;
  std::span<const std::string_view> query_keys;
  std::span<const std::string_view> body_keys;  // non-empty exactly when the operation takes a body
  BodyEncoding body_encoding;
  bool accepts_remember = false;                // login and registration_confirm only
  bool refuses_secret_chats = false;            // a chat id beginning "sch_" is refused
  bool requires_safe_body_user_id = false;      // group_member_add: body `user_id` must be a safe id
  bool sends_origin_header = false;             // recovery_start, recovery_complete
  std::string_view accept;                      // the Accept header when not the default "*/*"
  bool answered_locally = false;                // registration_offer: answered without the gateway
};

// The Accept header every request carries unless its entry names another.
inline constexpr std::string_view kDefaultAccept = "*/*";

// The entry of `operation`; constant time.
[[nodiscard]] const OperationSpec& operation_spec(Operation operation) noexcept;

// All entries, in index order.
[[nodiscard]] std::span<const OperationSpec> operation_catalogue() noexcept;

// The JSON name of `operation`.
[[nodiscard]] std::string_view operation_name(Operation operation) noexcept;

// The 52 JSON names in index order (the expected list of the reader's "unknown variant" refusal).
[[nodiscard]] std::span<const std::string_view> operation_names() noexcept;

// The operation named exactly `name` (case-sensitive), or nothing.
[[nodiscard]] std::optional<Operation> find_operation(std::string_view name) noexcept;

// "GET", "POST", "PUT", "DELETE" or "PATCH".
[[nodiscard]] std::string_view method_text(HttpMethod method) noexcept;

// The reply kind of an operation: health for health; binary for media_preview, media_fetch and
// profile_avatar; json for every other.
[[nodiscard]] ResponseKind response_kind(Operation operation) noexcept;

// Largest reply body accepted, in bytes (a body of exactly the cap is accepted): 4096 for health
// replies, 26214400 for binary replies with a 2xx status, 67108864 for everything else.
inline constexpr std::size_t kHealthReplyCap = 4096;
inline constexpr std::size_t kBinaryReplyCap = 26214400;
inline constexpr std::size_t kReplyCap = 67108864;
[[nodiscard]] std::size_t reply_body_cap(ResponseKind kind, unsigned status) noexcept;

}  // namespace kivra::gateway
