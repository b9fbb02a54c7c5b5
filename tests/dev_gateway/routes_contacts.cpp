// Contacts and people search.
//
//   GET    /v1/contacts            200 {contacts: [person]} in the order added
//   POST   /v1/contacts            201 person (200 when already a contact); 404 user_not_found;
//                                  400 cannot_add_self
//   DELETE /v1/contacts/:user_id   204; 404 contact_not_found
//   POST   /v1/discovery/users     200 {results: [person], next_cursor}: with mode "display_name" every
//                                  account whose display name or nickname holds `q` (letter case aside);
//                                  without a mode an exact match of user id, nickname, or the e-mail
//                                  address or phone number of an account that consented to be found by
//                                  it. `limit` 1..50 (20), `cursor` from the previous page. 400
//                                  invalid_query, invalid_mode, invalid_limit, invalid_cursor
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "base/base64.h"
#include "base/safe_id.h"
#include "dev_gateway/route_kit.h"
#include "dev_gateway/views.h"

namespace kivra::dev_gateway {

namespace json = boost::json;

namespace {

// Implements the contacts list and people search as route handlers over the shared store, each
// working on the caller's account through Call. Contacts are stored as account indexes on the
// caller's account, so adding and removing edit that vector in place and the list keeps insertion
// order. Search walks every account in store order and skips the caller. It pages by counting
// matches, so the cursor carries only the number of matches already passed, written by
// people_cursor and checked by read_people_cursor. kRoutes binds each handler to its method, path
// and body keys, and contact_routes exposes that table.
constexpr std::size_t kMaxQueryCharacters = 254;

HttpReply contacts_list(Call& call) {
  json::array contacts;
  // Each stored index is resolved against store.accounts at read time, so the person view shows
  // the account's current fields.
  for (const AccountIndex index : call.account().contacts) contacts.push_back(person_json(call.store.accounts[index]));
  return json_reply(200, json::object{{"contacts", std::move(contacts)}});
}

HttpReply contact_add(Call& call) {
  auto user_id = required_text(call, "user_id");
  if (!user_id) return std::move(user_id.error());
  if (!is_safe_id(*user_id)) return error_reply(400, "invalid_request");
  const auto index = call.store.account_index(*user_id);
  if (!index) return error_reply(404, "user_not_found");
  // The self check compares indexes after lookup, so any id that resolves to the caller's own
  // account is refused.
  if (*index == call.caller) return error_reply(400, "cannot_add_self");
  auto& contacts = call.account().contacts;
  // The person view is built before the duplicate check so a repeat (200) and a new add (201)
  // return the same body. A repeat leaves the contact at its original position.
  const json::object person = person_json(call.store.accounts[*index]);
  if (std::find(contacts.begin(), contacts.end(), *index) != contacts.end()) return json_reply(200, person);
  contacts.push_back(*index);
  return json_reply(201, person);
}

HttpReply contact_remove(Call& call) {
  const auto index = call.store.account_index(call.param("user_id"));
  auto& contacts = call.account().contacts;
  // An unknown user id and an account that is not a contact both end at contacts.end(), so both
  // give 404 contact_not_found.
  const auto found = index ? std::find(contacts.begin(), contacts.end(), *index) : contacts.end();
  if (found == contacts.end()) return error_reply(404, "contact_not_found");
  contacts.erase(found);
  return no_content();
}

// For example, offset 40 encodes the text "people:40".
std::string people_cursor(std::size_t offset) { return encode_base64url("people:" + std::to_string(offset)); }

std::optional<std::size_t> read_people_cursor(std::string_view cursor) {
  const auto bytes = decode_base64url(cursor);
  if (!bytes) return std::nullopt;
  const std::string_view text = text_view(*bytes);
  // A length of 7 means the prefix with no digits. The cap of 16 allows at most nine digits, so
  // the offset stays below 10^9 and the loop below cannot overflow.
  if (!text.starts_with("people:") || text.size() == 7 || text.size() > 16) return std::nullopt;
  std::size_t offset = 0;
  for (const char c : text.substr(7)) {
    if (c < '0' || c > '9') return std::nullopt;
    offset = offset * 10 + static_cast<std::size_t>(c - '0');
  }
  return offset;
}

// The id must match exactly, with case. Nickname and e-mail are compared after ASCII lowercasing.
// A phone counts only when the query normalises through canonical_phone and equals the stored
// number.
bool matches_exactly(const Account& account, std::string_view query) {
  if (account.id == query) return true;
  if (!account.nickname.empty() && lower_ascii(account.nickname) == lower_ascii(query)) return true;
  if (account.discoverable_by_email && lower_ascii(account.email) == lower_ascii(query)) return true;
  if (account.discoverable_by_phone && !account.phone.empty()) {
    const auto phone = canonical_phone(query);
    if (phone && *phone == account.phone) return true;
  }
  return false;
}

HttpReply people_search(Call& call) {
  // All four fields are read before any error is returned, so when several are bad the first one
  // in the order q, mode, cursor, limit is reported.
  auto query = required_text(call, "q", "invalid_query");
  auto mode = optional_text(call, "mode", "invalid_mode");
  auto cursor = optional_text(call, "cursor", "invalid_cursor");
  auto limit = integer_member(call, "limit", 1, 50, 20, "invalid_limit");
  if (!query) return std::move(query.error());
  if (!mode) return std::move(mode.error());
  if (!cursor) return std::move(cursor.error());
  if (!limit) return std::move(limit.error());
  const std::string wanted(trim(*query));
  if (wanted.empty() || characters(wanted) > kMaxQueryCharacters || has_control(wanted)) {
    return error_reply(400, "invalid_query");
  }
  if (*mode && **mode != "display_name") return error_reply(400, "invalid_mode");
  std::size_t offset = 0;
  if (*cursor) {
    const auto read = read_people_cursor(**cursor);
    if (!read) return error_reply(400, "invalid_cursor");
    offset = *read;
  }
  const std::string folded = fold_for_search(wanted);
  json::array results;
  std::size_t matched = 0;
  bool more = false;
  for (const auto& account : call.store.accounts) {
    if (&account == &call.account()) continue;
    const bool hit = *mode ? fold_for_search(account.display_name).find(folded) != std::string::npos ||
                                 fold_for_search(account.nickname).find(folded) != std::string::npos
                           : matches_exactly(account, wanted);
    if (!hit) continue;
    // matched counts every hit, including skipped ones. With offset 20 and limit 20, hits 0 to 19
    // are skipped and 20 to 39 are added. A 41st hit sets more and stops the loop, and the next
    // cursor encodes 40.
    if (matched++ < offset) continue;
    if (results.size() == static_cast<std::size_t>(*limit)) {
      more = true;
      break;
    }
    results.push_back(person_json(account));
  }
  // When more stays false the cursor is null, so a page that ends exactly at the last match
  // carries no cursor.
  const std::size_t next = offset + results.size();
  return json_reply(200, json::object{{"results", std::move(results)},
                                      {"next_cursor", more ? json::value(people_cursor(next)) : json::value(nullptr)}});
}

constexpr std::string_view kUserBody[] = {"user_id"};
constexpr std::string_view kSearchBody[] = {"q", "mode", "limit", "cursor"};

// Every route requires a bearer token, and the key lists name the body members of each POST.
constexpr Route kRoutes[] = {
    {"GET", "/v1/contacts", Access::bearer, BodyKind::none, {}, {}, contacts_list},
    {"POST", "/v1/contacts", Access::bearer, BodyKind::json, {}, kUserBody, contact_add},
    {"DELETE", "/v1/contacts/:user_id", Access::bearer, BodyKind::none, {}, {}, contact_remove},
    {"POST", "/v1/discovery/users", Access::bearer, BodyKind::json, {}, kSearchBody, people_search},
};

}  // namespace

std::span<const Route> contact_routes() { return kRoutes; }

}  // namespace kivra::dev_gateway
