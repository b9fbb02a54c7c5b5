// The own profile, other people's public profiles and avatars, and the consent to be found by exact
// e-mail address or phone number.
//
//   GET   /v1/profile                   200 own profile
//   PATCH /v1/profile                   JSON: 200 own profile after the change; 400 invalid_display_name,
//                                       invalid_nickname, invalid_request; 409 nickname_taken
//                                       multipart form with one part "avatar" (JPEG, PNG or WebP of at most
//                                       5 MiB): 200 own profile; 400 invalid_avatar; 413 avatar_too_large
//   GET   /v1/profiles/:user_id         200 person; 404 user_not_found
//   GET   /v1/profiles/:user_id/avatar  200 the image; 404 avatar_not_found
//   GET   /v1/profile/discovery         200 {email, phone}
//   PATCH /v1/profile/discovery         200 {email, phone} after the change
#include <boost/json/object.hpp>

#include <memory>

#include "dev_gateway/route_kit.h"
#include "dev_gateway/views.h"

namespace kivra::dev_gateway {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxDisplayNameCharacters = 64;
constexpr std::size_t kMaxNicknameCharacters = 32;
constexpr std::size_t kMaxStatusCharacters = 140;
constexpr std::size_t kMaxAvatarBytes = 5'242'880;

HttpReply profile_get(Call& call) { return json_reply(200, own_profile_json(call.account())); }

// The image kind named by a declared type whose bytes really are of that kind; nothing otherwise.
std::optional<std::string> image_type(std::string_view declared, std::string_view bytes) {
  const std::string type = lower_ascii(trim(declared.substr(0, declared.find(';'))));
  if (type == "image/jpeg" && bytes.size() >= 3 && bytes.starts_with("\xFF\xD8\xFF")) return type;
  if (type == "image/png" && bytes.size() >= 8 && bytes.starts_with("\x89PNG\r\n\x1A\n")) return type;
  if (type == "image/webp" && bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return type;
  }
  return std::nullopt;
}

// The boundary parameter of a multipart/form-data type, or nothing.
std::optional<std::string> form_boundary(std::string_view type) {
  if (!lower_ascii(trim(type.substr(0, type.find(';')))).starts_with("multipart/form-data")) return std::nullopt;
  const auto at = lower_ascii(type).find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  std::string_view value = type.substr(at + 9);
  value = value.substr(0, value.find(';'));
  value = trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (value.empty() || value.size() > 70) return std::nullopt;
  return std::string(value);
}

struct FormPart {
  std::string_view headers;
  std::string_view content;
};

// The one part of a form with exactly one part; nothing when the body is not such a form.
std::optional<FormPart> single_form_part(std::string_view body, const std::string& boundary) {
  const std::string opening = "--" + boundary + "\r\n";
  if (!body.starts_with(opening)) return std::nullopt;
  body.remove_prefix(opening.size());
  const auto head_end = body.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  FormPart part{body.substr(0, head_end + 2), {}};
  body.remove_prefix(head_end + 4);
  const std::string closing = "\r\n--" + boundary;
  const auto end = body.find(closing);
  if (end == std::string_view::npos) return std::nullopt;
  part.content = body.substr(0, end);
  std::string_view rest = body.substr(end + closing.size());
  if (rest != "--\r\n" && rest != "--") return std::nullopt;
  return part;
}

// The value of one header inside a part's header lines (name compared without letter case).
std::optional<std::string_view> part_header(std::string_view headers, std::string_view name) {
  while (!headers.empty()) {
    const auto end = headers.find("\r\n");
    const std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && lower_ascii(trim(line.substr(0, colon))) == name) {
      return trim(line.substr(colon + 1));
    }
  }
  return std::nullopt;
}

HttpReply avatar_update(Call& call, const std::string& boundary) {
  const auto part = single_form_part(call.request.body, boundary);
  if (!part) return error_reply(400, "invalid_avatar");
  const auto disposition = part_header(part->headers, "content-disposition");
  if (!disposition || disposition->find("name=\"avatar\"") == std::string_view::npos) {
    return error_reply(400, "invalid_avatar");
  }
  if (part->content.size() > kMaxAvatarBytes) return error_reply(413, "avatar_too_large");
  const auto declared = part_header(part->headers, "content-type");
  const auto type = declared ? image_type(*declared, part->content) : std::nullopt;
  if (!type) return error_reply(400, "invalid_avatar");
  call.account().avatar = Image{*type, std::make_shared<const std::string>(part->content)};
  return json_reply(200, own_profile_json(call.account()));
}

HttpReply profile_update(Call& call) {
  if (const auto type = call.request.header("Content-Type")) {
    if (const auto boundary = form_boundary(*type)) return avatar_update(call, *boundary);
  }
  Account changed = call.account();
  for (const auto& [key, value] : call.body) {
    if (!value.is_string() && !value.is_null()) return error_reply(400, "invalid_request");
    const std::string text = value.is_string() ? std::string(trim(value.as_string())) : std::string();
    if (has_control(text)) return error_reply(400, "invalid_request");
    if (key == "display_name") {
      if (text.empty() || characters(text) > kMaxDisplayNameCharacters) return error_reply(400, "invalid_display_name");
      changed.display_name = text;
    } else if (key == "nickname") {
      // A nickname also signs in, so it is unique and cannot look like an e-mail address.
      if (characters(text) > kMaxNicknameCharacters || text.find_first_of("@ ") != std::string::npos) {
        return error_reply(400, "invalid_nickname");
      }
      for (const auto& other : call.store.accounts) {
        if (!text.empty() && other.id != changed.id && lower_ascii(other.nickname) == lower_ascii(text)) {
          return error_reply(409, "nickname_taken");
        }
      }
      changed.nickname = text;
    } else if (key == "status_text") {
      if (characters(text) > kMaxStatusCharacters) return error_reply(400, "invalid_request");
      changed.status_text = text;
    } else if (key == "theme") {
      if (text != "light" && text != "dark" && !text.empty()) return error_reply(400, "invalid_request");
      changed.theme = text;
    } else if (key == "locale") {
      if (text != "ru" && text != "en" && !text.empty()) return error_reply(400, "invalid_request");
      changed.locale = text;
    }
  }
  call.account() = std::move(changed);
  return json_reply(200, own_profile_json(call.account()));
}

HttpReply profile_public(Call& call) {
  const Account* account = call.store.account(call.param("user_id"));
  if (account == nullptr) return error_reply(404, "user_not_found");
  return json_reply(200, person_json(*account));
}

HttpReply profile_avatar(Call& call) {
  const Account* account = call.store.account(call.param("user_id"));
  if (account == nullptr) return error_reply(404, "user_not_found");
  if (!account->avatar) return error_reply(404, "avatar_not_found");
  return bytes_reply(account->avatar->content_type, account->avatar->bytes);
}

json::object consent_json(const Account& account) {
  return {{"email", account.discoverable_by_email}, {"phone", account.discoverable_by_phone}};
}

HttpReply discovery_get(Call& call) { return json_reply(200, consent_json(call.account())); }

HttpReply discovery_update(Call& call) {
  Account& account = call.account();
  bool email = account.discoverable_by_email;
  bool phone = account.discoverable_by_phone;
  for (const auto& [key, value] : call.body) {
    if (!value.is_bool()) return error_reply(400, "invalid_request");
    (key == "email" ? email : phone) = value.as_bool();
  }
  account.discoverable_by_email = email;
  account.discoverable_by_phone = phone;
  return json_reply(200, consent_json(account));
}

constexpr std::string_view kProfileBody[] = {"display_name", "nickname", "status_text", "locale", "theme"};
constexpr std::string_view kConsentBody[] = {"email", "phone"};

constexpr Route kRoutes[] = {
    {"GET", "/v1/profile", Access::bearer, BodyKind::none, {}, {}, profile_get},
    {"PATCH", "/v1/profile", Access::bearer, BodyKind::json_or_multipart, {}, kProfileBody, profile_update},
    {"GET", "/v1/profiles/:user_id", Access::bearer, BodyKind::none, {}, {}, profile_public},
    {"GET", "/v1/profiles/:user_id/avatar", Access::bearer, BodyKind::none, {}, {}, profile_avatar},
    {"GET", "/v1/profile/discovery", Access::bearer, BodyKind::none, {}, {}, discovery_get},
    {"PATCH", "/v1/profile/discovery", Access::bearer, BodyKind::json, {}, kConsentBody, discovery_update},
};

}  // namespace

std::span<const Route> profile_routes() { return kRoutes; }

}  // namespace kivra::dev_gateway
