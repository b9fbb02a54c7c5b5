/*
 * Checks compact signed tokens, builds a session record from a reply body and checks a stored
 * session against its refresh token. decode_token_claims splits the token at its two dots,
 * base64url-decodes the middle part and hands the text to read_claims. read_claims accepts an
 * object or a five-element array; for the object form it also runs a second, streaming parse with
 * RootClaimKeyCounter to find claim keys that occur twice at the top level.
 * session_from_token_pair runs read_token_pair, then decodes each token with the use it must carry
 * against one `now`, and requires both to name the same identity. stored_session_matches repeats
 * the refresh-token check against a stored identity.
 */
#include "session/tokens.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/safe_id.h"

namespace kivra::session {
namespace json = boost::json;

namespace {

// Upper bound on the `iss` claim in bytes, checked after the claims are read; an empty issuer is
// refused too.
constexpr std::size_t kIssuerMaxBytes = 256;

// The claims in the order of their array form.
constexpr std::array<std::string_view, 5> kClaimNames = {"sub", "sid", "iss", "token_use", "exp"};

// Every refusal in this file goes through here, so a caller cannot tell which check failed.
std::unexpected<Code> refused() { return fail(Code::session_unavailable); }

// The base64url alphabet plus the dot that separates the three parts. "=" is absent, so a padded
// part is refused before any decoding, as are whitespace, "+" and "/".
bool is_token_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// Counts how often each claim name stands as a key of the outermost object. The generic parse keeps
// only the last of repeated keys, so a repeated claim cannot be seen in the parsed value; keys of
// nested values and of other members are not counted (a repeat there is no concern of the claims).
class RootClaimKeyCounter {
 public:
  // basic_parser reads these limits from its handler; the largest size_t gives the handler no size
  // limit of its own, so only the parse options limit this parse.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  // A missing claim counts 0 and is left for read_claims to refuse; only a count above 1 matters
  // here.
  [[nodiscard]] bool any_repeated() const {
    return std::ranges::any_of(counts_, [](int count) { return count > 1; });
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  // Objects and arrays both raise the depth, so in `{"a":[{"sub":1}]}` the inner "sub" sits at
  // depth 3 and is not counted.
  bool on_object_begin(json::error_code&) {
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  // A key may arrive in several pieces; those of outermost keys are joined in key_ and matched
  // only when on_key delivers the last piece.
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    key_.append(part.data(), part.size());
    // The complete key is compared with each claim name, and a match raises the counter at the
    // same index.
    for (std::size_t i = 0; i < kClaimNames.size(); ++i) {
      if (key_ == kClaimNames[i]) ++counts_[i];
    }
    // Clearing here readies key_ for the next outermost key; pieces of deeper keys never enter it.
    key_.clear();
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  std::size_t depth_ = 0;  // containers open at the current position; 1 inside the outermost one
  // Pieces of the outermost key being read; empty between keys.
  std::string key_;
  // One counter per claim name, at the same index as in kClaimNames.
  std::array<int, kClaimNames.size()> counts_{};
};

// Whether a claim name is repeated in the outermost object of `text`, which `parse_json` has accepted.
bool repeats_a_claim(std::string_view text) {
  json::parse_options options;
  // Nesting past kJsonMaxDepth stops this parse with an error, which the return below counts as a
  // repeat, so such a text is refused.
  options.max_depth = kJsonMaxDepth;
  json::basic_parser<RootClaimKeyCounter> parser(options);
  json::error_code ec;
  // more=false tells the parser the buffer is the whole document, so it finishes or fails within
  // this one call.
  parser.write_some(false, text.data(), text.size(), ec);
  // The text passed the strict parser already; a failure here cannot be trusted either way.
  return ec || parser.handler().any_repeated();
}

// A missing claim and a present claim that is not a string both give nullopt, so they are refused
// alike.
std::optional<std::string> string_of(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  const auto* text = value->if_string();
  if (text == nullptr) return std::nullopt;
  return std::string(text->data(), text->size());
}

// One JSON `TokenClaims`: an object holding each claim exactly once (anything else skipped), or an
// array of exactly the five claims in order. Only the types are checked here.
std::optional<TokenClaims> read_claims(std::string_view text) {
  // keep_last lets a repeated key through this parse; repeats_a_claim below refuses repeated
  // claims, while repeats of other keys stay allowed.
  auto parsed = parse_json(text, JsonDuplicates::keep_last);
  if (!parsed) return std::nullopt;

  std::array<const json::value*, kClaimNames.size()> fields{};
  if (const auto* object = parsed->if_object()) {
    // Only the object form has keys to repeat; an array is matched by position.
    if (repeats_a_claim(text)) return std::nullopt;
    for (std::size_t i = 0; i < kClaimNames.size(); ++i) {
      // if_contains gives null for an absent claim, which the checks below refuse.
      fields[i] = object->if_contains(json::string_view(kClaimNames[i].data(), kClaimNames[i].size()));
    }
  } else if (const auto* array = parsed->if_array()) {
    // A four- or six-element array is refused; elements map by index to sub, sid, iss, token_use,
    // exp.
    if (array->size() != kClaimNames.size()) return std::nullopt;
    for (std::size_t i = 0; i < kClaimNames.size(); ++i) fields[i] = &(*array)[i];
  } else {
    return std::nullopt;
  }

  auto sub = string_of(fields[0]);
  auto sid = string_of(fields[1]);
  auto iss = string_of(fields[2]);
  auto token_use = string_of(fields[3]);
  // fields[4] is tested for null before it is dereferenced; it can be null only in the object
  // form, when "exp" is absent.
  if (!sub || !sid || !iss || !token_use || fields[4] == nullptr) return std::nullopt;
  // exp is the only claim read as a number; which JSON values pass is decided by read_u64.
  const auto exp = read_u64(*fields[4]);
  if (!exp) return std::nullopt;
  return TokenClaims{std::move(*sub), std::move(*sid), std::move(*iss), std::move(*token_use), *exp};
}

// Same as string_of, but on a reference, for array elements that are known to exist.
std::optional<std::string> string_element(const json::value& value) {
  const auto* text = value.if_string();
  if (text == nullptr) return std::nullopt;
  return std::string(text->data(), text->size());
}

}  // namespace

// duration_cast truncates toward zero; a count of 0 or below becomes 0, so a clock before 1970
// never wraps to a huge unsigned value.
std::uint64_t unix_now_seconds() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// A body that is neither object nor array leaves both optionals empty and reaches the refusal
// after the branches.
Result<TokenPair> read_token_pair(const json::value& body) {
  std::optional<std::string> access;
  std::optional<std::string> refresh;
  if (const auto* object = body.if_object()) {
    const auto* access_value = object->if_contains("access_token");
    const auto* refresh_value = object->if_contains("refresh_token");
    // Presence is checked before dereferencing; a present value that is not a string is refused at
    // the shared check below.
    if (access_value == nullptr || refresh_value == nullptr) return refused();
    access = string_element(*access_value);
    refresh = string_element(*refresh_value);
  } else if (const auto* array = body.if_array()) {
    if (array->size() != 2) return refused();
    access = string_element((*array)[0]);
    refresh = string_element((*array)[1]);
  }
  if (!access || !refresh) return refused();
  return TokenPair{std::move(*access), std::move(*refresh)};
}

Result<TokenClaims> decode_token_claims(std::string_view token, std::string_view expected_use, std::uint64_t now) {
  // Length and alphabet are checked first, so nothing longer than kTokenMaxBytes is split or
  // decoded.
  if (token.empty() || token.size() > kTokenMaxBytes) return refused();
  if (!std::ranges::all_of(token, is_token_byte)) return refused();

  // Example: "h.p.s" gives first_dot 1, second_dot 3, header "h", a payload of length 3-1-1 = 1
  // ("p") and signature "s". "h..s" gives an empty payload, left to the decoder, while ".p.s" and
  // "h.p." are refused at the empty check.
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return refused();
  const auto second_dot = token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return refused();
  // A third dot is refused, so exactly three parts remain.
  if (token.find('.', second_dot + 1) != std::string_view::npos) return refused();
  const auto header = token.substr(0, first_dot);
  const auto payload = token.substr(first_dot + 1, second_dot - first_dot - 1);
  const auto signature = token.substr(second_dot + 1);
  // Header and signature only need to be non-empty; neither is decoded or verified.
  if (header.empty() || signature.empty()) return refused();

  const auto decoded = decode_base64url(payload);
  if (!decoded) return refused();
  auto claims = read_claims(text_view(*decoded));
  if (!claims) return refused();

  if (!is_safe_id(claims->sub)) return refused();
  if (!is_safe_id(claims->sid)) return refused();
  if (claims->iss.empty() || claims->iss.size() > kIssuerMaxBytes) return refused();
  // This keeps a refresh token from passing as an access token, and the reverse.
  if (claims->token_use != expected_use) return refused();
  // exp must be strictly after now: with now 1000, exp 1000 is refused and exp 1001 accepted.
  if (claims->exp <= now) return refused();
  return std::move(*claims);
}

Result<TokenClaims> decode_token_claims(std::string_view token, std::string_view expected_use) {
  return decode_token_claims(token, expected_use, unix_now_seconds());
}

Result<SessionRecord> session_from_token_pair(const json::value& body, std::uint64_t now) {
  auto pair = read_token_pair(body);
  if (!pair) return fail(pair.error());
  // Both tokens are checked against the same `now`, so the clock cannot move between the two
  // expiry checks.
  auto access = decode_token_claims(pair->access_token, "access", now);
  if (!access) return fail(access.error());
  const auto refresh = decode_token_claims(pair->refresh_token, "refresh", now);
  if (!refresh) return fail(refresh.error());
  // Only sub, sid and iss must agree; token_use and exp differ between the two tokens.
  if (access->sub != refresh->sub || access->sid != refresh->sid || access->iss != refresh->iss) return refused();

  SessionRecord record;
  // The identity is moved out of the access claims only after every check passed. The refresh
  // token's exp is not recorded; access_expiry comes from the access token alone.
  record.account_id = std::move(access->sub);
  record.session_id = std::move(access->sid);
  record.issuer = std::move(access->iss);
  record.access_token = std::move(pair->access_token);
  record.refresh_token = std::move(pair->refresh_token);
  record.access_expiry = access->exp;
  record.persistent = false;
  return record;
}

Result<SessionRecord> session_from_token_pair(const json::value& body) {
  return session_from_token_pair(body, unix_now_seconds());
}

// The realm comes from the caller, not the record, and the refresh token is copied without being
// decoded again; stored_session_matches does that check.
StoredSession stored_session_from(const SessionRecord& record, std::string_view realm) {
  return StoredSession{std::string(realm), SessionIdentity{record.account_id, record.session_id, record.issuer},
                       record.refresh_token};
}

bool stored_session_matches(const StoredSession& stored, std::string_view realm, std::uint64_t now) {
  // The realm comparison runs first, so a token is decoded only for the right realm.
  if (stored.realm != realm) return false;
  // An expired refresh token fails here, so an out-of-date stored session never matches.
  const auto claims = decode_token_claims(stored.refresh_token, "refresh", now);
  if (!claims) return false;
  return claims->sub == stored.identity.account_id && claims->sid == stored.identity.session_id &&
         claims->iss == stored.identity.issuer;
}

bool stored_session_matches(const StoredSession& stored, std::string_view realm) {
  return stored_session_matches(stored, realm, unix_now_seconds());
}

}  // namespace kivra::session
