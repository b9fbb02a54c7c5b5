/*
 * Compares the operation catalogue, row by row, against a table written out by hand. Each row's
 * index is cast to an Operation, so the table's order must match the enum values exactly. Further
 * tests check that the per-operation flags and the body encoding belong only to the operations
 * named. They also check that name lookup is exact and that reply body caps change with response
 * kind and status.
 */
#include "gateway/operation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

namespace kivra::gateway {
namespace {

// The catalogue as the service documents it, written out independently of the implementation.
// Key lists are space-separated; "" means none.
struct Row {
  std::string_view name;
  std::string_view method;  // "" for the locally answered operation
  std::string_view path;
  AuthMode auth;
  ResponseKind kind;
  // Query and body keys are space-separated word lists. They are turned into sets by words() and
  // compared with the spec's key spans.
  std::string_view query;
  std::string_view body;
};

// Short aliases keep each table row on one line. ResponseKind::health appears only once and is
// spelled out in full.
constexpr auto kPublic = AuthMode::public_;
constexpr auto kBearer = AuthMode::bearer;
constexpr auto kSignIn = AuthMode::sign_in;
constexpr auto kSignOut = AuthMode::sign_out;
constexpr auto kJson = ResponseKind::json;
constexpr auto kBinary = ResponseKind::binary;

// clang-format off
constexpr Row kExpected[] = {
  {"health", "GET", "/healthz", kPublic, ResponseKind::health, "", ""},
  {"registration_offer", "", "", kPublic, kJson, "", ""},
  {"login", "POST", "/v1/auth/login", kSignIn, kJson, "", "identifier password"},
  {"logout", "POST", "/v1/auth/logout", kSignOut, kJson, "", ""},
  {"register", "POST", "/v1/auth/register", kPublic, kJson, "", "email phone password display_name registration_disclaimer_version registration_disclaimer_accepted"},
  {"registration_resend", "POST", "/v1/auth/register/resend", kPublic, kJson, "", "email registration_flow"},
  {"registration_confirm", "POST", "/v1/auth/register/confirm", kSignIn, kJson, "", "email registration_flow code"},
  {"recovery_start", "POST", "/v1/auth/password-recovery/request", kPublic, kJson, "", "email"},
  {"recovery_complete", "POST", "/v1/auth/password-recovery/confirm", kPublic, kJson, "", "token password"},
  {"profile_get", "GET", "/v1/profile", kBearer, kJson, "", ""},
  {"profile_update", "PATCH", "/v1/profile", kBearer, kJson, "", "display_name nickname status_text locale theme"},
  {"profile_public", "GET", "/v1/profiles/:user_id", kBearer, kJson, "", ""},
  {"discovery_consent_get", "GET", "/v1/profile/discovery", kBearer, kJson, "", ""},
  {"discovery_consent_update", "PATCH", "/v1/profile/discovery", kBearer, kJson, "", "email phone"},
  {"contacts_list", "GET", "/v1/contacts", kBearer, kJson, "", ""},
  {"contact_add", "POST", "/v1/contacts", kBearer, kJson, "", "user_id"},
  {"contact_remove", "DELETE", "/v1/contacts/:user_id", kBearer, kJson, "", ""},
  {"people_search", "POST", "/v1/discovery/users", kBearer, kJson, "", "q mode limit cursor"},
  {"conversations_search", "GET", "/v1/discovery/conversations", kBearer, kJson, "q type limit", ""},
  {"conversations_list", "GET", "/v1/chats", kBearer, kJson, "limit before_created_at before_conversation_id", ""},
  {"direct_open", "POST", "/v1/chats/direct", kBearer, kJson, "", "peer_user_id"},
  {"direct_hide", "DELETE", "/v1/chats/direct/:chat_id", kBearer, kJson, "", ""},
  {"group_create", "POST", "/v1/chats/groups", kBearer, kJson, "", "chat_id name description avatar_asset_id member_user_ids"},
  {"group_join", "POST", "/v1/discovery/groups/:group_id/join", kBearer, kJson, "", ""},
  {"group_member_add", "POST", "/v1/chats/groups/:group_id/members", kBearer, kJson, "", "user_id"},
  {"group_update", "PUT", "/v1/chats/groups/:group_id", kBearer, kJson, "", "name description avatar_asset_id"},
  {"group_close", "POST", "/v1/chats/groups/:group_id/close", kBearer, kJson, "", ""},
  {"group_remove", "DELETE", "/v1/chats/groups/:group_id", kBearer, kJson, "", ""},
  {"channel_create", "POST", "/v1/channels", kBearer, kJson, "", "channel_id name description avatar_asset_id publisher_user_ids"},
  {"channel_subscribe", "POST", "/v1/discovery/channels/:channel_id/subscribe", kBearer, kJson, "", ""},
  {"channel_update", "PUT", "/v1/channels/:channel_id", kBearer, kJson, "", "name description avatar_asset_id"},
  {"channel_close", "POST", "/v1/channels/:channel_id/close", kBearer, kJson, "", ""},
  {"channel_remove", "DELETE", "/v1/channels/:channel_id", kBearer, kJson, "", ""},
  {"channel_post", "POST", "/v1/channels/:channel_id/posts", kBearer, kJson, "", "body idempotency_key attachments"},
  {"channel_comment", "POST", "/v1/channels/:channel_id/posts/:message_id/comments", kBearer, kJson, "", "body idempotency_key attachments"},
  {"message_list", "GET", "/v1/chats/:chat_id/messages", kBearer, kJson, "before_sequence limit", ""},
  {"message_context", "GET", "/v1/chats/:chat_id/messages/context", kBearer, kJson, "around_sequence before after", ""},
  {"message_search", "GET", "/v1/search/messages", kBearer, kJson, "q chat_id limit offset", ""},
  {"message_send", "POST", "/v1/chats/:chat_id/messages", kBearer, kJson, "", "body idempotency_key reply_to_message_id forward_from_chat_id forward_from_message_id ciphertext ratchet_session_id ratchet_counter previous_chain_length attachments"},
  {"message_edit", "PATCH", "/v1/chats/:chat_id/messages/:message_id", kBearer, kJson, "", "body"},
  {"message_delete", "DELETE", "/v1/chats/:chat_id/messages/:message_id", kBearer, kJson, "", ""},
  {"receipts_summary", "GET", "/v1/receipts/chats/:chat_id/summary", kBearer, kJson, "", ""},
  {"receipt_receive", "POST", "/v1/receipts/chats/:chat_id/delivered", kBearer, kJson, "", "sequence"},
  {"receipt_read", "POST", "/v1/receipts/chats/:chat_id/read", kBearer, kJson, "", "sequence"},
  {"media_begin", "POST", "/v1/uploads", kBearer, kJson, "", "kind filename declared_size_bytes"},
  {"media_upload", "PUT", "/v1/uploads/:upload_id/binary", kBearer, kJson, "", "bytes_base64 content_type"},
  {"media_finalize", "POST", "/v1/uploads/:upload_id/finalize", kBearer, kJson, "", "size_bytes mime_type filename metadata"},
  {"media_metadata", "GET", "/v1/media/assets/:asset_id", kBearer, kJson, "conversation_id purpose", ""},
  {"media_preview", "GET", "/v1/media/assets/:asset_id/preview", kBearer, kBinary, "conversation_id purpose", ""},
  {"media_fetch", "GET", "/v1/media/assets/:asset_id/binary", kBearer, kBinary, "conversation_id purpose", ""},
  {"profile_avatar", "GET", "/v1/profiles/:user_id/avatar", kBearer, kBinary, "", ""},
  {"profile_avatar_update", "PATCH", "/v1/profile", kBearer, kJson, "", "bytes_base64 content_type"},
};
// clang-format on

std::set<std::string> words(std::string_view text) {
  // Splits on single spaces into a set, so order is ignored and duplicates collapse; for example,
  // "q type limit" yields {limit, q, type}. Empty text gives an empty set, which is what rows with
  // no keys expect.
  std::set<std::string> out;
  while (!text.empty()) {
    const auto space = text.find(' ');
    out.emplace(text.substr(0, space));
    // With no space left, the rest was the last word, so the text becomes empty and the loop ends.
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
  }
  return out;
}

// Collapses a spec's key span into a set so that it compares with words() regardless of order.
std::set<std::string> as_set(std::span<const std::string_view> keys) {
  return {keys.begin(), keys.end()};
}

TEST(OperationCatalogue, EveryRowMatchesTheDocumentedTable) {
  // Both the table and the catalogue must hold exactly kOperationCount entries before the loop
  // indexes them by i.
  ASSERT_EQ(std::size(kExpected), kOperationCount);
  ASSERT_EQ(operation_catalogue().size(), kOperationCount);
  for (std::size_t i = 0; i < kOperationCount; ++i) {
    const Row& row = kExpected[i];
    SCOPED_TRACE(row.name);
    // Relies on Operation values running from 0 in table order: i = 0 is health and i = 1 is
    // registration_offer.
    const auto op = static_cast<Operation>(i);
    const OperationSpec& spec = operation_spec(op);
    EXPECT_EQ(spec.operation, op);
    EXPECT_EQ(spec.name, row.name);
    EXPECT_EQ(operation_name(op), row.name);
    EXPECT_EQ(operation_names()[i], row.name);
    // An empty method marks the locally answered operation, registration_offer. Its method is then
    // left unchecked, because method_text would have nothing to match.
    EXPECT_EQ(spec.answered_locally, row.method.empty());
    if (!row.method.empty()) {
      EXPECT_EQ(method_text(spec.method), row.method);
    }
    EXPECT_EQ(spec.path, row.path);
    EXPECT_EQ(spec.auth, row.auth);
    EXPECT_EQ(spec.response, row.kind);
    EXPECT_EQ(response_kind(op), row.kind);
    // Set equality ignores order but would hide a repeated key. The size comparisons that follow
    // catch a key listed twice in a spec.
    EXPECT_EQ(as_set(spec.query_keys), words(row.query));
    EXPECT_EQ(spec.query_keys.size(), words(row.query).size()) << "a key listed twice";
    EXPECT_EQ(as_set(spec.body_keys), words(row.body));
    EXPECT_EQ(spec.body_keys.size(), words(row.body).size()) << "a key listed twice";
    // Looking up the row's name must round-trip to the same enum value.
    EXPECT_EQ(find_operation(row.name), op);
  }
  // Pins the last slot: the table has 52 rows, so index 51 must be profile_avatar_update.
  EXPECT_EQ(operation_names()[51], "profile_avatar_update");
}

// Each flag must be set on exactly the listed operations and clear on every other one. Setting a
// flag on an extra operation fails here as surely as dropping it from a listed one.
TEST(OperationCatalogue, SpecialRulesBelongToTheirOperationsOnly) {
  const std::set<std::string> remember = {"login", "registration_confirm"};
  const std::set<std::string> secret = {"message_search", "message_send",  "message_edit",
                                        "media_metadata", "media_preview", "media_fetch"};
  const std::set<std::string> origin_header = {"recovery_start", "recovery_complete"};
  for (const OperationSpec& spec : operation_catalogue()) {
    const std::string name(spec.name);
    SCOPED_TRACE(name);
    EXPECT_EQ(spec.accepts_remember, remember.contains(name));
    EXPECT_EQ(spec.refuses_secret_chats, secret.contains(name));
    EXPECT_EQ(spec.sends_origin_header, origin_header.contains(name));
    EXPECT_EQ(spec.requires_safe_body_user_id, name == "group_member_add");
    // Only register carries a non-empty Accept value; every other spec must leave accept empty.
    EXPECT_EQ(spec.accept, name == "register" ? "application/json; registration-flow=1" : "");

    // The expected encoding follows from the keys: none when there are no body keys, otherwise
    // json. media_upload and profile_avatar_update have body keys but use their own encodings
    // instead.
    BodyEncoding encoding = spec.body_keys.empty() ? BodyEncoding::none : BodyEncoding::json;
    if (name == "media_upload") encoding = BodyEncoding::upload_bytes;
    if (name == "profile_avatar_update") encoding = BodyEncoding::avatar_multipart;
    EXPECT_EQ(spec.body_encoding, encoding);
  }
}

// Lookup is exact and case-sensitive. It does no trimming and finds nothing for the empty string.
// The trailing underscore in the enum name register_ is not accepted as an operation name.
TEST(OperationCatalogue, NamesAreMatchedExactly) {
  EXPECT_EQ(find_operation("health"), Operation::health);
  EXPECT_EQ(find_operation("register"), Operation::register_);
  EXPECT_EQ(find_operation("Health"), std::nullopt);
  EXPECT_EQ(find_operation("health "), std::nullopt);
  EXPECT_EQ(find_operation(""), std::nullopt);
  EXPECT_EQ(find_operation("register_"), std::nullopt);
}

// Health replies are capped at 4096 whatever the status. Binary replies get 26214400 only for
// statuses 200 through 299; 199 and 300 are the boundaries and fall back to 67108864. JSON replies
// get 67108864 for every status tried.
TEST(OperationCatalogue, ReplyCapsDependOnKindAndStatus) {
  struct Case {
    ResponseKind kind;
    unsigned status;
    std::size_t cap;
  };
  const Case cases[] = {
      {ResponseKind::health, 200, 4096},      {ResponseKind::health, 503, 4096},
      {ResponseKind::binary, 200, 26214400},  {ResponseKind::binary, 299, 26214400},
      {ResponseKind::binary, 199, 67108864},  {ResponseKind::binary, 300, 67108864},
      {ResponseKind::binary, 404, 67108864},  {ResponseKind::json, 200, 67108864},
      {ResponseKind::json, 500, 67108864},
  };
  // Each case pins one kind and status pair to its cap; for example, binary with 404 must give
  // 67108864, not the success cap.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(reply_body_cap(c.kind, c.status), c.cap);
  }
}

}  // namespace
}  // namespace kivra::gateway
