// Every operation of the program's catalogue against the development gateway, sent by the program's own
// session runner (request preparation, tokens, refresh, reply mapping) over HTTPS: the status and the
// shape of the reply to a good request, and one refusal each, as the service answers it. Refusals of
// operations that a well-formed request cannot provoke are sent as raw requests instead.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/base64.h"
#include "base/json_parse.h"
#include "base/json_write.h"
#include "clients.h"
#include "dev_gateway/gateway.h"
#include "dev_gateway/media_samples.h"
#include "gateway/operation.h"
#include "gateway/request.h"
#include "session/runner.h"
#include "session/session_state.h"
#include "support/fakes/fake_data_protector.h"
#include "support/peers/fake_gateway.h"
#include "support/fakes/temp_dir.h"
#include "support/peers/test_pki.h"

namespace kivra::dev_gateway {
namespace {

using namespace kivra::test;

namespace json = boost::json;

// A refusal: through the program (`request` set), or as a raw request of a signed-in client.
struct Refusal {
  // This is a JSON request run through the program. When it is non-empty, method, target and body
  // are ignored.
  std::string request;
  std::string method;
  std::string target;
  std::string body;
  unsigned status = 0;  // 0: the program itself refuses with `error` and sends nothing
  std::string error;
};
// by_program leaves the raw fields empty, so check_refusal runs the request through the session
// runner. A status of 0 here expects the program to fail without a reply.
Refusal by_program(std::string request, unsigned status, std::string error) {
  return {std::move(request), "", "", "", status, std::move(error)};
}
// raw leaves `request` empty, so check_refusal sends the method, target and body through
// raw_client_, which is signed in.
Refusal raw(std::string method, std::string target, std::string body, unsigned status, std::string error) {
  return {"", std::move(method), std::move(target), std::move(body), status, std::move(error)};
}

// One table row: an operation's good request with its expected reply, plus one refusal of the same
// operation.
struct Row {
  std::string operation;
  std::string request;  // "{name}" stands for a value captured by an earlier row
  unsigned status;
  std::vector<std::string> keys;                  // members the reply body must hold (null body: none)
  // After the good request succeeds, each listed member's string value is stored under its name
  // for later rows to substitute. A later capture under the same name replaces the earlier one.
  std::vector<std::pair<std::string, std::string>> capture;  // value name, member of the reply body
  Refusal refusal;                                // tried before the good request
};

// The fixture runs requests through the program's real session state and runner against a live
// development gateway, alongside a raw client for requests the program would never form.
class Catalogue : public ::testing::Test {
 protected:
  // Members are built in declaration order, so lines_ exists before options() gives the gateway a
  // log callback that writes to it, and gateway_ exists before raw_client_ is built from it.
  Catalogue() : gateway_(options()) {
    auto configuration = kivra::test::make_gateway_configuration(gateway_.origin(), kivra::test::shared_test_pki().ca);
    session::SessionServices services;
    services.protector = std::make_shared<kivra::test::FakeDataProtector>();
    services.blocking = runtime_.blocking_executor();
    auto state = session::open_session_state(configuration, temp_.path() / "profile", std::move(services));
    EXPECT_TRUE(state.has_value());
    // Only a successful open fills state_.
    if (state) state_ = std::move(*state);
    // The raw client signs in with the seeded demo credentials, so raw refusals are answered as
    // for a signed-in client.
    EXPECT_EQ(raw_client_.sign_in(gateway_.seed().demo.email, gateway_.seed().demo.password).status, 200u);
  }
  ~Catalogue() override {
    // Without these two lines, the members' reverse declaration order would destroy state_ before
    // runtime_. Stopping the runtime explicitly first, and only then releasing state_, reverses
    // that.
    runtime_.stop();
    state_.reset();
  }

  DevGatewayOptions options() {
    DevGatewayOptions options;
    // A zero resend wait lets the registration_resend row follow register with no pause.
    options.service.resend_wait = std::chrono::seconds(0);
    options.record_requests = true;
    // The log callback may run on the gateway's own threads, hence the lock; mailed_token later
    // scans these lines.
    options.log = [this](const std::string& line) {
      std::lock_guard lock(lines_mutex_);
      lines_.push_back(line);
    };
    return options;
  }

  // The program's answer: the reply, or the code it failed with.
  Result<gateway::GatewayReply> run(const std::string& text) {
    // The text is parsed, read as a gateway request, and run on the runtime until done. A parse,
    // read or block_on failure yields internal_error; otherwise whatever the operation yielded, a
    // reply of any status or the program's own error, is passed on.
    auto value = parse_json(text);
    EXPECT_TRUE(value.has_value()) << text;
    // On a parse failure a null value is read instead, so the failed read is reported too.
    auto request = gateway::read_gateway_request(value ? *value : json::value());
    EXPECT_TRUE(request.has_value()) << text;
    if (!request) return fail(Code::internal_error);
    auto result = runtime_.block_on(session::run_session_operation(*state_, std::move(*request)));
    if (!result) return fail(Code::internal_error);
    return std::move(*result);
  }

  // Every occurrence of "{name}" is replaced by the captured value; for example, with
  // values_["flow"] = "f1", "{flow}" becomes f1. Marks with no captured value stay as literal
  // text.
  std::string substitute(std::string text) const {
    for (const auto& [name, value] : values_) {
      const std::string mark = "{" + name + "}";
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), value);
    }
    return text;
  }

  // The reset token of the last recovery mail.
  std::string mailed_token() const {
    std::lock_guard lock(lines_mutex_);
    for (auto line = lines_.rbegin(); line != lines_.rend(); ++line) {
      const auto at = line->find("#token=");
      if (at != std::string::npos) return line->substr(at + 7);
    }
    return "";
  }

  void check_refusal(const Row& row) {
    const Refusal& refusal = row.refusal;
    if (!refusal.request.empty()) {
      auto result = run(substitute(refusal.request));
      // A status of 0 means the program refuses on its own: no reply may exist, and its error code
      // text must match.
      if (refusal.status == 0) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(code_text(result.error()), refusal.error);
        return;
      }
      ASSERT_TRUE(result.has_value()) << code_text(result.error());
      EXPECT_EQ(result->status, refusal.status) << serialize_compact(result->body);
      // A refusal reply must be exactly {"error":"code"}, with no further members.
      EXPECT_EQ(serialize_compact(result->body), R"({"error":")" + refusal.error + R"("})");
      return;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    // A body starting with "--" is the multipart avatar upload, whose parts are separated by
    // boundary B; any other non-empty body is sent as JSON.
    if (!refusal.body.empty()) headers.emplace_back("Content-Type", refusal.body.starts_with("--") ?
                                                                         "multipart/form-data; boundary=B" : "application/json");
    const Answer answer = raw_client_.send(refusal.method, substitute(refusal.target), substitute(refusal.body), headers);
    EXPECT_EQ(answer.status, refusal.status) << answer.body;
    EXPECT_EQ(answer.error(), refusal.error);
  }

  void check_good(const Row& row) {
    auto result = run(substitute(row.request));
    ASSERT_TRUE(result.has_value()) << code_text(result.error());
    EXPECT_EQ(result->status, row.status) << serialize_compact(result->body);
    // An empty key list means a reply with no body, as for the 204 rows, and the program maps that
    // to JSON null.
    if (row.keys.empty()) {
      EXPECT_TRUE(result->body.is_null()) << serialize_compact(result->body);
      return;
    }
    ASSERT_TRUE(result->body.is_object()) << serialize_compact(result->body);
    const auto& body = result->body.as_object();
    for (const auto& key : row.keys) EXPECT_TRUE(body.contains(key)) << key << " in " << serialize_compact(body);
    for (const auto& [name, key] : row.capture) {
      const auto* value = body.if_contains(key);
      // A captured member must be a string, because substitute splices it into later JSON text.
      ASSERT_TRUE(value != nullptr && value->is_string()) << key;
      values_[name] = std::string(value->as_string());
    }
  }

  // mutable so that the const mailed_token can still lock it.
  mutable std::mutex lines_mutex_;
  std::vector<std::string> lines_;  // guarded by `lines_mutex_`
  DevGateway gateway_;
  Client raw_client_{gateway_};
  kivra::test::TempDir temp_;
  async::Runtime runtime_{2, 2};
  std::shared_ptr<session::SessionState> state_;
  // Values captured by check_good, keyed by the name used in "{name}" marks.
  std::map<std::string, std::string> values_;
};

// For example, request("health") gives {"operation":"health"}, and request("x", R"("body":{})")
// gives {"operation":"x","body":{}}.
std::string request(std::string_view operation, std::string_view rest = "") {
  return R"({"operation":")" + std::string(operation) + "\"" + (rest.empty() ? "" : "," + std::string(rest)) + "}";
}

// The rows run in table order and share one session and one gateway, so later rows rely on what
// earlier rows created or captured. For example, grp_cat is created, then joined by a member,
// renamed, closed and removed.
TEST_F(Catalogue, EveryOperationIsAnsweredAsTheProgramExpects) {
  const std::string png = sample_photo_png(40, 30);
  const std::string png64 = encode_base64_standard(png);
  const std::string size = std::to_string(png.size());
  const std::string chat = R"("params":{"chat_id":"dch_demo_maria"})";
  const std::string person = "user_id display_name nickname status_text avatar_url";
  const std::string conversation = "chat_id type name lifecycle_state participation memberships created_at";
  const std::string message = "message_id chat_id sender_user_id sequence body created_at edit_version deleted";
  // Appending a space flushes the last word, and runs of spaces yield no empty entries; for
  // example, "a b" gives {"a", "b"}.
  auto keys = [](const std::string& list) {
    std::vector<std::string> split;
    std::string word;
    for (const char c : list + " ") {
      if (c != ' ') {
        word += c;
      } else if (!word.empty()) {
        split.push_back(std::move(word));
        word.clear();
      }
    }
    return split;
  };
  const std::string terms = R"("registration_disclaimer_version":"registration-liability-rf-2026-05-04-v1","registration_disclaimer_accepted":true)";

  // register captures the flow, registration_resend captures it again, and registration_confirm
  // uses that latest value. The login row then signs the session in as the demo account for the
  // rows after it. direct_open, message_send, media_begin and media_finalize capture the
  // identifiers that their following rows act on.
  const std::vector<Row> rows = {
      {"health", request("health"), 200, keys("status"), {}, raw("POST", "/healthz", "", 405, "method_not_allowed")},
      {"registration_offer", request("registration_offer"), 200, keys("text text_en version"), {},
       by_program(request("registration_offer", R"("body":{})"), 0, "invalid_request")},
      {"register",
       request("register", R"("body":{"email":"nina@example.com","password":"nina-password","display_name":"Нина",)" + terms + "}"),
       202, keys("status registration_flow resend_available_at"), {{"flow", "registration_flow"}},
       by_program(request("register", R"("body":{"email":"demo@example.com","password":"some-password","display_name":"Д",)" + terms + "}"),
                  409, "email_taken")},
      {"registration_resend", request("registration_resend", R"("body":{"email":"nina@example.com","registration_flow":"{flow}"})"),
       202, keys("registration_flow resend_available_at"), {{"flow", "registration_flow"}},
       by_program(request("registration_resend", R"("body":{"email":"nobody@example.com"})"), 400, "registration_expired")},
      {"registration_confirm",
       request("registration_confirm", R"("body":{"email":"nina@example.com","registration_flow":"{flow}","code":"123456"},"remember":false)"),
       201, keys("account_id persistence"), {},
       by_program(request("registration_confirm", R"("body":{"email":"nina@example.com","code":"000000"})"), 400,
                  "invalid_confirmation_code")},
      {"recovery_start", request("recovery_start", R"("body":{"email":"nina@example.com"})"), 202, keys("status"), {},
       by_program(request("recovery_start", R"("body":{"email":"nina"})"), 400, "invalid_email")},
      {"recovery_complete", request("recovery_complete", R"("body":{"token":"{reset}","password":"new-nina-password"})"), 200,
       keys("status"), {},
       by_program(request("recovery_complete", R"("body":{"token":"not-a-link","password":"new-nina-password"})"), 400,
                  "reset_invalid")},
      {"login", request("login", R"("body":{"identifier":"demo@example.com","password":"demo-password"},"remember":true)"),
       200, keys("account_id persistence"), {},
       by_program(request("login", R"("body":{"identifier":"demo@example.com","password":"wrong"})"), 401,
                  "invalid_credentials")},
      {"profile_get", request("profile_get"), 200, keys(person + " email theme locale"), {},
       raw("GET", "/v1/profile?fields=all", "", 400, "invalid_query")},
      {"profile_update", request("profile_update", R"("body":{"display_name":"Демо","status_text":"Тест","theme":"dark","locale":"ru","nickname":"demo"})"),
       200, keys(person), {},
       by_program(request("profile_update", R"("body":{"display_name":"  "})"), 400, "invalid_display_name")},
      {"profile_public", request("profile_public", R"("params":{"user_id":"usr_maria"})"), 200, keys(person), {},
       by_program(request("profile_public", R"("params":{"user_id":"usr_nobody"})"), 404, "user_not_found")},
      {"discovery_consent_get", request("discovery_consent_get"), 200, keys("email phone"), {},
       raw("PUT", "/v1/profile/discovery", R"({"email":true})", 405, "method_not_allowed")},
      {"discovery_consent_update", request("discovery_consent_update", R"("body":{"email":true})"), 200,
       keys("email phone"), {},
       by_program(request("discovery_consent_update", R"("body":{"email":"yes"})"), 400, "invalid_request")},
      {"contacts_list", request("contacts_list"), 200, keys("contacts"), {},
       raw("GET", "/v1/contacts?limit=5", "", 400, "invalid_query")},
      {"contact_add", request("contact_add", R"("body":{"user_id":"usr_grigory"})"), 201, keys(person), {},
       by_program(request("contact_add", R"("body":{"user_id":"usr_nobody"})"), 404, "user_not_found")},
      {"contact_remove", request("contact_remove", R"("params":{"user_id":"usr_grigory"})"), 204, {}, {},
       by_program(request("contact_remove", R"("params":{"user_id":"usr_darya"})"), 404, "contact_not_found")},
      {"people_search", request("people_search", R"("body":{"q":"Мар","mode":"display_name","limit":30})"), 200,
       keys("results next_cursor"), {},
       by_program(request("people_search", R"("body":{"q":"Мар","mode":"fuzzy"})"), 400, "invalid_mode")},
      {"conversations_search", request("conversations_search", R"("query":{"q":"чай","type":"group","limit":30})"), 200,
       keys("results"), {},
       by_program(request("conversations_search", R"("query":{"q":"чай","type":"secret"})"), 400, "invalid_type")},
      {"conversations_list", request("conversations_list", R"("query":{"limit":40})"), 200,
       keys("conversations next_before_created_at next_before_conversation_id"), {},
       by_program(request("conversations_list", R"("query":{"limit":0})"), 400, "invalid_limit")},
      {"direct_open", request("direct_open", R"("body":{"peer_user_id":"usr_boris"})"), 201, keys(conversation),
       {{"boris_chat", "chat_id"}},
       by_program(request("direct_open", R"("body":{"peer_user_id":"usr_demo"})"), 400, "cannot_chat_with_self")},
      {"direct_hide", request("direct_hide", R"("params":{"chat_id":"{boris_chat}"})"), 204, {}, {},
       by_program(request("direct_hide", R"("params":{"chat_id":"grp_team"})"), 404, "conversation_not_found")},
      {"group_create",
       request("group_create", R"("body":{"chat_id":"grp_cat","name":"Кошки","description":"Про кошек","member_user_ids":["usr_maria"]})"),
       201, keys(conversation), {},
       by_program(request("group_create", R"("body":{"chat_id":"grp_tea","name":"Чай"})"), 409, "conversation_exists")},
      {"group_join", request("group_join", R"("params":{"group_id":"grp_tea"})"), 200, keys(conversation), {},
       by_program(request("group_join", R"("params":{"group_id":"grp_nowhere"})"), 404, "conversation_not_found")},
      {"group_member_add", request("group_member_add", R"("params":{"group_id":"grp_cat"},"body":{"user_id":"usr_boris"})"),
       201, keys(conversation), {},
       by_program(request("group_member_add", R"("params":{"group_id":"grp_cat"},"body":{"user_id":"usr_maria"})"), 409,
                  "already_member")},
      {"group_update", request("group_update", R"("params":{"group_id":"grp_cat"},"body":{"name":"Коты","description":""})"),
       200, keys(conversation), {},
       by_program(request("group_update", R"("params":{"group_id":"grp_cat"},"body":{"name":""})"), 400, "invalid_name")},
      {"group_close", request("group_close", R"("params":{"group_id":"grp_cat"})"), 200, keys(conversation), {},
       by_program(request("group_close", R"("params":{"group_id":"grp_tea"})"), 403, "forbidden")},
      {"group_remove", request("group_remove", R"("params":{"group_id":"grp_cat"})"), 204, {}, {},
       by_program(request("group_remove", R"("params":{"group_id":"grp_tea"})"), 403, "forbidden")},
      {"channel_create",
       request("channel_create", R"("body":{"channel_id":"chn_cat","name":"Кошачьи","description":"","publisher_user_ids":["usr_maria"]})"),
       201, keys(conversation), {},
       by_program(request("channel_create", R"("body":{"channel_id":"chn_long","name":")" + std::string(65, 'x') + "\"}"),
                  400, "invalid_name")},
      {"channel_subscribe", request("channel_subscribe", R"("params":{"channel_id":"chn_weather"})"), 200,
       keys(conversation), {},
       by_program(request("channel_subscribe", R"("params":{"channel_id":"grp_team"})"), 404, "conversation_not_found")},
      {"channel_update", request("channel_update", R"("params":{"channel_id":"chn_cat"},"body":{"name":"Коты"})"), 200,
       keys(conversation), {},
       by_program(request("channel_update", R"("params":{"channel_id":"chn_weather"},"body":{"name":"Моё"})"), 403,
                  "forbidden")},
      {"channel_post",
       request("channel_post", R"("params":{"channel_id":"chn_cat"},"body":{"body":"Первый пост","idempotency_key":"desktop_post","attachments":[]})"),
       201, keys(message), {{"post", "message_id"}},
       by_program(request("channel_post", R"("params":{"channel_id":"chn_weather"},"body":{"body":"Моё"})"), 403,
                  "forbidden")},
      {"channel_comment",
       request("channel_comment", R"("params":{"channel_id":"chn_cat","message_id":"{post}"},"body":{"body":"Мяу","attachments":[]})"),
       201, keys(message + " root_post_id"), {},
       by_program(request("channel_comment", R"("params":{"channel_id":"chn_cat","message_id":"msg_nothing"},"body":{"body":"x"})"),
                  404, "message_not_found")},
      {"channel_close", request("channel_close", R"("params":{"channel_id":"chn_cat"})"), 200, keys(conversation), {},
       by_program(request("channel_close", R"("params":{"channel_id":"chn_weather"})"), 403, "forbidden")},
      {"channel_remove", request("channel_remove", R"("params":{"channel_id":"chn_cat"})"), 204, {}, {},
       by_program(request("channel_remove", R"("params":{"channel_id":"chn_weather"})"), 403, "forbidden")},
      {"message_list", request("message_list", chat + R"(,"query":{"limit":45})"), 200,
       keys("messages next_before_sequence"), {},
       by_program(request("message_list", R"("params":{"chat_id":"grp_nowhere"})"), 404, "conversation_not_found")},
      {"message_context", request("message_context", chat + R"(,"query":{"around_sequence":100,"before":20,"after":20})"),
       200, keys("messages"), {},
       by_program(request("message_context", chat + R"(,"query":{"around_sequence":9999})"), 404, "message_not_found")},
      {"message_search", request("message_search", R"("query":{"q":"привет","chat_id":"dch_demo_maria","limit":20,"offset":0})"),
       200, keys("hits estimated_total_hits"), {},
       by_program(request("message_search", R"("query":{"q":"","chat_id":"dch_demo_maria"})"), 400, "invalid_query")},
      {"message_send",
       request("message_send", chat + R"(,"body":{"body":"Из таблицы","idempotency_key":"desktop_table","attachments":[]})"),
       201, keys(message + " reply_to forwarded_from attachments"), {{"sent", "message_id"}},
       by_program(request("message_send", chat + R"(,"body":{"body":""})"), 400, "empty_message")},
      {"message_edit", request("message_edit", R"("params":{"chat_id":"dch_demo_maria","message_id":"{sent}"},"body":{"body":"Исправлено"})"),
       200, keys(message), {},
       by_program(request("message_edit", R"("params":{"chat_id":"dch_demo_maria","message_id":"{sent}"},"body":{"body":""})"),
                  400, "empty_message")},
      {"message_delete", request("message_delete", R"("params":{"chat_id":"dch_demo_maria","message_id":"{sent}"})"), 200,
       keys(message + " deleted_at"), {},
       by_program(request("message_delete", R"("params":{"chat_id":"dch_demo_maria","message_id":"msg_nothing"})"), 404,
                  "message_not_found")},
      {"receipts_summary", request("receipts_summary", chat), 200, keys("chat_id participants"), {},
       by_program(request("receipts_summary", R"("params":{"chat_id":"grp_nowhere"})"), 404, "conversation_not_found")},
      {"receipt_receive", request("receipt_receive", chat + R"(,"body":{"sequence":301})"), 200,
       keys("chat_id user_id delivered_seq read_seq"), {},
       by_program(request("receipt_receive", chat + R"(,"body":{"sequence":99999})"), 400, "invalid_sequence")},
      {"receipt_read", request("receipt_read", chat + R"(,"body":{"sequence":301})"), 200,
       keys("chat_id user_id delivered_seq read_seq"), {},
       by_program(request("receipt_read", chat + R"(,"body":{"sequence":-1})"), 400, "invalid_sequence")},
      {"media_begin", request("media_begin", R"("body":{"kind":"photo","filename":"cat.png","declared_size_bytes":)" + size + "}"),
       201, keys("upload_id status max_size_bytes"), {{"upload", "upload_id"}},
       by_program(request("media_begin", R"("body":{"kind":"hologram","declared_size_bytes":1})"), 400, "invalid_kind")},
      {"media_upload",
       request("media_upload", R"("params":{"upload_id":"{upload}"},"body":{"bytes_base64":")" + png64 + R"(","content_type":"image/png"})"),
       200, keys("upload_id status size_bytes"), {},
       by_program(request("media_upload", R"("params":{"upload_id":"{upload}"},"body":{"bytes_base64":")" + png64 +
                                              R"(","content_type":"text/plain"})"),
                  415, "unsupported_media_type")},
      {"media_finalize",
       request("media_finalize", R"("params":{"upload_id":"{upload}"},"body":{"size_bytes":)" + size +
                                     R"(,"mime_type":"image/png","metadata":{"width":40,"height":30}})"),
       200, keys("asset_id status kind mime_type size_bytes"), {{"asset", "asset_id"}},
       by_program(request("media_finalize", R"("params":{"upload_id":"{upload}"},"body":{"size_bytes":1,"mime_type":"image/png"})"),
                  400, "size_mismatch")},
      {"media_metadata", request("media_metadata", R"("params":{"asset_id":"{asset}"})"), 200,
       keys("asset_id kind status mime_type size_bytes filename metadata"), {},
       by_program(request("media_metadata", R"("params":{"asset_id":"ast_nothing"})"), 404, "asset_not_found")},
      {"media_preview",
       request("media_preview", R"("params":{"asset_id":"{asset}"},"query":{"conversation_id":"dch_demo_maria","purpose":"message_attachment"})"),
       200, keys("bytes_base64 content_type"), {},
       by_program(request("media_preview", R"("params":{"asset_id":"{asset}"},"query":{"purpose":"avatar"})"), 400,
                  "invalid_purpose")},
      {"media_fetch", request("media_fetch", R"("params":{"asset_id":"ast_seed_photo"},"query":{"conversation_id":"dch_demo_maria","purpose":"message_attachment"})"),
       200, keys("bytes_base64 content_type"), {},
       by_program(request("media_fetch", R"("params":{"asset_id":"ast_seed_photo"})"), 404, "asset_not_found")},
      {"profile_avatar", request("profile_avatar", R"("params":{"user_id":"usr_maria"})"), 200,
       keys("bytes_base64 content_type"), {},
       by_program(request("profile_avatar", R"("params":{"user_id":"usr_nobody"})"), 404, "user_not_found")},
      {"profile_avatar_update", request("profile_avatar_update", R"("body":{"bytes_base64":")" + png64 + R"(","content_type":"image/png"})"),
       200, keys(person), {},
       raw("PATCH", "/v1/profile", "--B\r\nContent-Disposition: form-data; name=\"picture\"\r\nContent-Type: image/png\r\n\r\n" +
                                       png + "\r\n--B--\r\n",
           400, "invalid_avatar")},
      {"logout", request("logout"), 204, {}, {},
       raw("POST", "/v1/auth/logout", R"({"refresh_token":"not-issued-here"})", 401, "invalid_token")},
  };

  // A set, so a name listed twice counts once.
  std::set<std::string> covered;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.operation);
    covered.insert(row.operation);
    check_refusal(row);
    // recovery_start's good request has already logged the mail, so its token is read before
    // recovery_complete's good request; the refusal before it uses a fixed token and needs none.
    if (row.operation == "recovery_complete") values_["reset"] = mailed_token();
    check_good(row);
  }
  // The table names every operation of the catalogue.
  for (const auto& spec : gateway::operation_catalogue()) EXPECT_TRUE(covered.contains(std::string(spec.name))) << spec.name;
  EXPECT_EQ(covered.size(), gateway::kOperationCount);
}

TEST_F(Catalogue, RepliesAreWhatThePageReadsAfterTheProgramsMapping) {
  ASSERT_TRUE(run(request("login", R"("body":{"identifier":"demo@example.com","password":"demo-password"})")).has_value());
  // media_begin's upload address is a secret the program keeps from the page.
  auto begun = run(request("media_begin", R"("body":{"kind":"file","declared_size_bytes":3})"));
  ASSERT_TRUE(begun.has_value());
  EXPECT_FALSE(begun->body.as_object().contains("binary_upload_url"));
  // Binary replies come back as a BinaryPayload of the stored bytes.
  auto voice = run(request("media_fetch", R"("params":{"asset_id":"ast_seed_voice"},"query":{"conversation_id":"dch_demo_maria","purpose":"message_attachment"})"));
  ASSERT_TRUE(voice.has_value());
  EXPECT_EQ(voice->body.at("content_type"), json::value("audio/wav"));
  const auto bytes = decode_base64_standard(voice->body.at("bytes_base64").as_string());
  ASSERT_TRUE(bytes.has_value());
  // A stored WAV file starts with the bytes "RIFF", so the decoded payload is the asset itself,
  // not a re-encoding.
  EXPECT_TRUE(text_view(*bytes).starts_with("RIFF"));
  // The notification click's check: one message around its sequence, not deleted.
  auto context = run(request("message_context", R"("params":{"chat_id":"dch_demo_maria"},"query":{"around_sequence":300,"before":0,"after":0})"));
  ASSERT_TRUE(context.has_value());
  const auto& messages = context->body.at("messages").as_array();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].at("sequence"), json::value(300));
  EXPECT_TRUE(messages[0].at("deleted_at").is_null());
}

TEST_F(Catalogue, LargeBodiesTravelWholeBothWays) {
  ASSERT_TRUE(run(request("login", R"("body":{"identifier":"demo@example.com","password":"demo-password"})")).has_value());
  // 3 × 1024 × 1024 + 7 = 3145735 bytes. This is not a multiple of 3, so the base64 ends in
  // padding and the last partial group must travel intact too.
  std::string bytes(3 * 1024 * 1024 + 7, '\0');
  // The low byte of (i × 131) ^ (i >> 9) varies from byte to byte; for example, i = 1 gives 131. A
  // shifted or truncated transfer would therefore not compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::string size = std::to_string(bytes.size());
  auto begun = run(request("media_begin", R"("body":{"kind":"file","filename":"big.bin","declared_size_bytes":)" + size + "}"));
  ASSERT_TRUE(begun.has_value());
  const std::string upload(begun->body.at("upload_id").as_string());
  auto uploaded = run(request("media_upload", R"("params":{"upload_id":")" + upload + R"("},"body":{"bytes_base64":")" +
                                                  encode_base64_standard(bytes) + R"(","content_type":"application/octet-stream"})"));
  ASSERT_TRUE(uploaded.has_value());
  ASSERT_EQ(uploaded->status, 200) << serialize_compact(uploaded->body) << ": the gateway takes only the declared size";
  auto finalized = run(request("media_finalize", R"("params":{"upload_id":")" + upload + R"("},"body":{"size_bytes":)" + size +
                                                     R"(,"mime_type":"application/octet-stream"})"));
  ASSERT_TRUE(finalized.has_value());
  const std::string asset(finalized->body.at("asset_id").as_string());
  // No conversation_id or purpose is given. This asset was uploaded by the signed-in account,
  // unlike the seeded photo that the table's refusal fetches the same way and gets 404.
  auto fetched = run(request("media_fetch", R"("params":{"asset_id":")" + asset + R"("})"));
  ASSERT_TRUE(fetched.has_value());
  ASSERT_EQ(fetched->status, 200);
  const auto back = decode_base64_standard(fetched->body.at("bytes_base64").as_string());
  ASSERT_TRUE(back.has_value());
  // The whole string is compared, so every byte must survive the upload and the fetch unchanged.
  EXPECT_TRUE(text_view(*back) == bytes);
}

}  // namespace
}  // namespace kivra::dev_gateway
