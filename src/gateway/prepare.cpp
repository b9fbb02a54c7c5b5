/*
 * Turns a GatewayRequest into a PreparedRequest checked against its catalogue row. Refusals that
 * need no URL come first: locally answered operations, an unaccepted remember, a secret chat. Then
 * the URL is built in order from the origin serialisation, the filled path and the sorted query,
 * and the body is encoded as the row's encoding says. Any failing step returns at once and the
 * partly built request is dropped. Query pairs and JSON body keys go out in ascending byte order,
 * so equal requests always yield the same bytes.
 */
#include "gateway/prepare.h"

#include <algorithm>
#include <charconv>

#include "base/base64.h"
#include "base/form_urlencoded.h"
#include "base/json_write.h"
#include "base/safe_id.h"
#include "gateway/binary_body.h"

namespace kivra::gateway {
namespace json = boost::json;

namespace {

std::string_view view_of(json::string_view text) noexcept { return {text.data(), text.size()}; }
std::string_view view_of(const json::string& text) noexcept { return {text.data(), text.size()}; }

bool contains(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

const json::value* find(const json::object& object, std::string_view key) {
  return object.if_contains(json::string_view(key.data(), key.size()));
}

// The members of `object` in ascending byte order of their keys.
std::vector<const json::key_value_pair*> sorted_members(const json::object& object) {
  // The vector holds pointers into object, so it is only valid while object lives; keys compare as
  // raw bytes, so "Z" sorts before "a".
  std::vector<const json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return view_of(a->key()) < view_of(b->key()); });
  return members;
}

// ---- secret chats ------------------------------------------------------------------------------

constexpr std::string_view kSecretChatPrefix = "sch_";

// Only the first present of the three places is looked at; a later one never counts.
bool names_secret_chat(const GatewayRequest& request) {
  // If params has chat_id "g_1", a query conversation_id "sch_x" is never looked at and the
  // request is not refused. A first value that is not a string also counts as no secret chat.
  const json::value* first = find(request.params, "chat_id");
  if (first == nullptr) first = find(request.query, "chat_id");
  if (first == nullptr) first = find(request.query, "conversation_id");
  if (first == nullptr || !first->is_string()) return false;
  return view_of(first->get_string()).starts_with(kSecretChatPrefix);
}

// ---- path ----------------------------------------------------------------------------------------

// Appends the template's path with every placeholder replaced by its safe-identifier param.
Result<void> append_path(std::string& url, std::string_view path_template, const json::object& params) {
  // Empty segments are skipped, so the template's leading "/" is not doubled.
  // "/v1/chats/:chat_id/messages" with params {chat_id: "abc"} appends "/v1/chats/abc/messages"
  // with filled 1 and params.size() 1; an extra param such as user_id leaves filled at 1 against 2
  // and is refused.
  std::size_t filled = 0;
  std::string_view rest = path_template;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty()) continue;
    url.push_back('/');
    if (!segment.starts_with(':')) {
      url += segment;
      continue;
    }
    const json::value* value = find(params, segment.substr(1));
    if (value == nullptr || !value->is_string()) return fail(Code::invalid_request);
    const std::string_view id = view_of(value->get_string());
    if (!is_safe_id(id)) return fail(Code::invalid_request);
    url += id;
    ++filled;
  }
  // Each placeholder occurs once in a template, so any further key names no placeholder.
  if (filled != params.size()) return fail(Code::invalid_request);
  return {};
}

// ---- query ---------------------------------------------------------------------------------------

// C0 controls, DEL and the C1 controls U+0080..U+009F (encoded C2 80..C2 9F; C2 is always a lead byte
// in UTF-8, so the pair cannot occur inside another character).
bool has_control_character(std::string_view text) {
  // Byte scan: C0 controls and DEL are single bytes, and a C1 control is caught as the pair C2
  // followed by 80..9F.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

template <typename Integer>
void append_integer(std::string& out, Integer n) {
  // 24 bytes hold any int64 or uint64 in decimal (at most 20 digits and a sign), so to_chars
  // cannot run out of room.
  char buffer[24];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, written.ptr);
}

// Appends one "key=value" pair, or refuses a value that is neither an integer nor a plain short string.
Result<void> append_query_pair(std::string& url, std::string_view key, const json::value& value) {
  // Integers are written in plain decimal; booleans, doubles, null, arrays and objects are
  // refused.
  switch (value.kind()) {
    case json::kind::int64:
      append_form_encoded(url, key);
      url.push_back('=');
      append_integer(url, value.get_int64());
      return {};
    case json::kind::uint64:
      append_form_encoded(url, key);
      url.push_back('=');
      append_integer(url, value.get_uint64());
      return {};
    case json::kind::string: {
      const std::string_view text = view_of(value.get_string());
      if (text.size() > kQueryValueMaxBytes || has_control_character(text)) return fail(Code::invalid_request);
      append_form_encoded(url, key);
      url.push_back('=');
      append_form_encoded(url, text);
      return {};
    }
    default:
      return fail(Code::invalid_request);
  }
}

Result<void> append_query(std::string& url, std::span<const std::string_view> permitted, const json::object& query) {
  // The first pair gets "?" and later pairs "&"; an empty query adds nothing, not even "?".
  char separator = '?';
  for (const json::key_value_pair* entry : sorted_members(query)) {
    const std::string_view key = view_of(entry->key());
    if (!contains(permitted, key)) return fail(Code::invalid_request);
    url.push_back(separator);
    separator = '&';
    if (auto appended = append_query_pair(url, key, entry->value()); !appended) return appended;
  }
  return {};
}

// ---- body ----------------------------------------------------------------------------------------

// The compact text of `object` with keys sorted at every depth. Written member by member, so the body
// is not copied into a value of its own first.
std::string write_sorted_object(const json::object& object) {
  // Top-level members are sorted here and nested objects by write_json with sorted order; the key
  // goes through write_json as a JSON string so that it is quoted and escaped.
  std::string text = "{";
  for (const json::key_value_pair* member : sorted_members(object)) {
    if (text.size() > 1) text.push_back(',');
    write_json(text, json::value(member->key()), JsonKeyOrder::stored);
    text.push_back(':');
    write_json(text, member->value(), JsonKeyOrder::sorted);
  }
  text.push_back('}');
  return text;
}

std::vector<std::byte> to_bytes(std::string_view text) {
  const auto bytes = byte_view(text);
  return {bytes.begin(), bytes.end()};
}

Result<void> prepare_body(PreparedRequest& prepared, const OperationSpec& spec, const GatewayRequest& request) {
  // Set first so that a request with no body still names the JSON type; the binary encodings
  // replace it.
  prepared.content_type = kJsonContentType;

  if (spec.body_encoding == BodyEncoding::none) {
    // For a body-less operation, an absent body and an empty object are both accepted.
    if (request.body && !request.body->empty()) return fail(Code::invalid_request);
    return {};
  }

  // An operation that takes a body needs an object, though {} passes the key check and is written
  // as "{}".
  if (!request.body) return fail(Code::invalid_request);
  const json::object& body = *request.body;
  for (const auto& member : body) {
    if (!contains(spec.body_keys, view_of(member.key()))) return fail(Code::invalid_request);
  }

  // The binary encodings return here, so the safe user_id check and kJsonBodyLimit below apply to
  // JSON bodies only.
  switch (spec.body_encoding) {
    case BodyEncoding::upload_bytes:
    case BodyEncoding::avatar_multipart: {
      auto encoded = spec.body_encoding == BodyEncoding::upload_bytes ? build_media_upload(body)
                                                                       : build_avatar_multipart(body);
      if (!encoded) return fail(encoded.error());
      prepared.body = std::move(encoded->bytes);
      prepared.content_type = std::move(encoded->content_type);
      return {};
    }
    case BodyEncoding::json:
    case BodyEncoding::none:
      break;
  }

  if (spec.requires_safe_body_user_id) {
    const json::value* user_id = find(body, "user_id");
    if (user_id == nullptr || !user_id->is_string() || !is_safe_id(view_of(user_id->get_string()))) {
      return fail(Code::invalid_request);
    }
  }

  const std::string text = write_sorted_object(body);
  // The limit is measured on the serialised text, after sorting and escaping.
  if (text.size() > kJsonBodyLimit) return fail(Code::request_too_large);
  prepared.body = to_bytes(text);
  return {};
}

}  // namespace

Result<PreparedRequest> prepare_gateway_request(const GatewayRequest& request, const GatewayOrigin& origin) {
  const OperationSpec& spec = operation_spec(request.operation);
  // The locally answered operation has no HTTP form; it never reaches the wire.
  if (spec.answered_locally) return fail(Code::invalid_request);

  // remember is tested for presence, so even remember false is refused on a row that does not
  // accept it.
  if (request.remember && !spec.accepts_remember) return fail(Code::invalid_request);

  // Checked before the URL is built, so a secret chat gets its own error code even when the params
  // are otherwise invalid.
  if (spec.refuses_secret_chats && names_secret_chat(request)) return fail(Code::secret_chat_unavailable);

  PreparedRequest prepared;
  prepared.url = gateway_origin_header(origin);
  if (auto path = append_path(prepared.url, spec.path, request.params); !path) return fail(path.error());
  if (auto query = append_query(prepared.url, spec.query_keys, request.query); !query) return fail(query.error());
  if (auto body = prepare_body(prepared, spec, request); !body) return fail(body.error());

  prepared.method = spec.method;
  prepared.remember = request.remember.value_or(false);
  prepared.auth = spec.auth;
  prepared.operation = request.operation;
  return prepared;
}

}  // namespace kivra::gateway
