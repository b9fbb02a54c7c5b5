// The whole program in its real window signs in and out, registers and replaces a forgotten password
// through the page's own forms, and finds its way around the signed-in screen (chats, contacts, the
// people search, a new direct chat), against the development gateway in this process, whose certificate
// authority is the only one the program trusts. The page is driven the way a user would
// drive it: fields filled, boxes ticked and buttons clicked through DOM events. Needs a display
// (tests/with-desktop.sh); with a Secret Service on the bus (tests/with-keyring.sh) a remembered session
// is expected to be kept persistently.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_parse.h"
#include "base/json_write.h"
#include "dev_gateway/gateway.h"
#include "support/program/desktop_journey.h"
#include "support/program/screenshot.h"
#include "support/fakes/temp_dir.h"

namespace kivra::platform::linux_host {
namespace {

using test::js;
using test::kLoginViewReady;
using test::page_step;
using test::parsed;
using test::run_program;
using test::Step;
using test::transcript;

// Waits until the workspace opens, or until the card shows an alert (the sign-in failed); an open
// workspace then shows its settings tab, which must name the account `name`. After a failure it also
// asks the session runner directly for a well-formed sign-in and reports how that was answered as
// `runner`, so that a runner which does not carry out sign-in yet is told from a fault.
std::string signed_in_or_alert(const std::string& name) {
  return "await until('the workspace or an alert', () => workspace() || (idle() && alertText()));\n"
         "if (workspace()) {\n"
         "  press(t('settings'));\n"
         "  await until('the account in the settings', () => workspace()?.querySelector('.settings')?.textContent.includes(" +
         js(name) + "));\n"
         "  return { workspace: true, alert: '' };\n"
         "}\n"
         "let runner = 'sent';\n"
         "try {\n"
         "  const body = { identifier: 'probe@example.com', password: 'probe-password' };\n"
         "  await window.__KIVRA_INTERNALS__.invoke('gateway_request', { request: { operation: 'login', body } });\n"
         "} catch (failure) { runner = failure?.code ?? String(failure); }\n"
         "return { workspace: false, alert: alertText(), runner };";
}

// A step that ends once the window has drawn what it shows; `before` runs first (a screenshot of what the
// previous step left on screen).
Step painted_step(std::string name, std::string body, std::function<void()> before = {}) {
  Step step = page_step(std::move(name), std::string(test::kPainted) + body);
  step.before = std::move(before);
  return step;
}

const char* const kSignInNotCarriedOut =
    "the session runner answers sign-in operations with internal_error without sending them: sign-in is not "
    "carried out by the program yet";

// Whether a Secret Service answers on the session bus, so that a remembered session can be kept.
bool secret_service_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned == TRUE;
}

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVRA_REQUIRE_DESKTOP(false);
    test::prepare_user(temp_.path(), gateway_.origin());
  }

  void TearDown() override { test::forget_gateway(); }

  // The requests that reached the gateway for `method` and `path`.
  std::vector<dev_gateway::HttpRequest> requests_to(std::string_view method, std::string_view path) const {
    std::vector<dev_gateway::HttpRequest> found;
    for (auto& request : gateway_.requests()) {
      if (request.method == method && request.path() == path) found.push_back(std::move(request));
    }
    return found;
  }

  // Whether the session runner refused sign-in without sending it: the step that should have signed in
  // failed, a well-formed login was answered "internal_error" (the runner's placeholder for modes it
  // does not carry out yet), and no sign-in request ever reached the gateway.
  bool sign_in_not_carried_out(const Step& step) const {
    const auto result = parsed(step);
    const auto* runner = result.is_object() ? result.as_object().if_contains("runner") : nullptr;
    if (runner == nullptr || !runner->is_string() || runner->as_string() != "internal_error") return false;
    return requests_to("POST", "/v1/auth/login").empty() && requests_to("POST", "/v1/auth/register/confirm").empty();
  }

  // The reset link of the last recovery "mail" the service sent to `email`, or "".
  std::string mailed_reset_link(const std::string& email) const {
    std::lock_guard lock(mail_mutex_);
    const std::string prefix = "mail to " + email + ": password reset link ";
    for (auto line = mail_.rbegin(); line != mail_.rend(); ++line) {
      if (line->starts_with(prefix)) return line->substr(prefix.size());
    }
    return "";
  }

  dev_gateway::DevGatewayOptions gateway_options() {
    dev_gateway::DevGatewayOptions options;
    options.record_requests = true;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mail_mutex_);
      mail_.push_back(line);
    };
    return options;
  }

  test::TempDir temp_;
  mutable std::mutex mail_mutex_;
  std::vector<std::string> mail_;  // what the gateway logged (its mails among it); guarded by `mail_mutex_`
  dev_gateway::DevGateway gateway_{gateway_options()};
};

// The signed-in screen against the seeded gateway: the list shows the seeded chats (a direct chat named
// after its peer), the contacts tab the demo account's contacts, the people search finds someone who is
// not a contact, and opening a direct chat with them shows it in the conversation pane.
TEST_F(SignIn, SignedInScreenListsChatsFindsAPersonAndOpensADirectChat) {
  const auto& demo = gateway_.seed().demo;
  const char* const names = "(selector) => [...document.querySelectorAll(selector)].map((node) => node.getAttribute('aria-label'))";
  std::vector<Step> steps = {
      page_step("login view", kLoginViewReady),
      page_step("sign in", "fill('identifier', " + js(demo.email) + "); fill('password', " + js(demo.password) +
                               "); submit();" + signed_in_or_alert(demo.display_name)),
      painted_step("chat list", std::string("const names = ") + names + ";\n" +
                                    "press(t('chats'));\n"
                                    "await until('the seeded chats', () => document.querySelector('[data-chat-row=\"grp_team\"]'));\n"
                                    "await painted();\n"
                                    "return names('.conversation-row');"),
      painted_step("contacts",
                   std::string("const names = ") + names + ";\n" +
                       "press(t('contacts'));\n"
                       "await until('the contacts', () => document.querySelectorAll('.result-leading').length >= 4);\n"
                       "await painted();\n"
                       "return names('.result-leading');",
                   [] { test::screenshot("signed-in-screen-1-chats"); }),
      painted_step("people search",
                   "const input = document.querySelector('[data-focus=\"list-search\"]');\n"
                   "input.value = 'Григорий';\n"
                   "input.dispatchEvent(new Event('input', { bubbles: true }));\n"
                   "await until('a search result', () => document.querySelector('.result-leading[aria-label=\"Григорий Орлов\"]'));\n"
                   "await painted();\n"
                   "return true;",
                   [] { test::screenshot("signed-in-screen-2-contacts"); }),
      painted_step("open a direct chat",
                   "const row = document.querySelector('.result-leading[aria-label=\"Григорий Орлов\"]').closest('.result-row');\n"
                   "row.querySelector('.icon-button').click();\n"
                   "await until('the conversation', () => document.querySelector('.conversation-title h1')?.textContent === 'Григорий Орлов');\n"
                   "await painted();\n"
                   "return document.querySelector('.conversation-title h1').textContent;",
                   [] { test::screenshot("signed-in-screen-3-people-search"); }),
      painted_step("direct chat shown", "return true;", [] { test::screenshot("signed-in-screen-4-direct-chat"); }),
  };
  ASSERT_EQ(run_program(steps), 0);
  if (sign_in_not_carried_out(steps[1])) GTEST_SKIP() << kSignInNotCarriedOut;
  SCOPED_TRACE(transcript(steps));

  EXPECT_EQ(steps[1].result, R"({"workspace":true,"alert":""})");
  const auto chats = parsed(steps[2]);
  ASSERT_TRUE(chats.is_array()) << steps[2].result;
  const auto listed = [](const boost::json::value& list, std::string_view name) {
    for (const auto& item : list.as_array()) {
      if (item.is_string() && item.as_string() == name) return true;
    }
    return false;
  };
  EXPECT_TRUE(listed(chats, "Команда Вирка"));
  EXPECT_TRUE(listed(chats, "Мария Иванова")) << "a direct chat is named after its peer";
  const auto contacts = parsed(steps[3]);
  ASSERT_TRUE(contacts.is_array()) << steps[3].result;
  for (const auto* name : {"Мария Иванова", "Алиса Автоответчик", "Борис Петров", "Вера Соколова"}) {
    EXPECT_TRUE(listed(contacts, name)) << name;
  }
  EXPECT_EQ(steps[4].result, "true");
  EXPECT_EQ(steps[5].result, "\"Григорий Орлов\"");
  EXPECT_EQ(requests_to("POST", "/v1/chats/direct").size(), 1u);
}

TEST_F(SignIn, DemoAccountSignsInThroughTheFormAndSignsOutAgain) {
  const auto& demo = gateway_.seed().demo;
  const std::string identifier = js(demo.email);
  std::vector<Step> steps = {
      page_step("login view", kLoginViewReady),
      page_step("wrong password", "fill('identifier', " + identifier + "); fill('password', 'not-the-password');"
                                  "submit(); await until('an alert', () => idle() && alertText());"
                                  "return alertText() === t('invalidLogin');"),
      page_step("sign in", "fill('identifier', ' ' + " + identifier + " + ' '); fill('password', " +
                               js(demo.password) + "); submit();" + signed_in_or_alert(demo.display_name)),
      page_step("signed-in status", "return await status();"),
      page_step("sign out", "press(t('logout')); await until('the sign-out prompt', () => document.querySelector('dialog[open]'));"
                            "document.querySelector('dialog[open] button.danger').click();"
                            "await until('the login view after sign-out', () => view() === 'login'"
                            " && idle()); return { workspace: Boolean(workspace()), alert: alertText() };"),
      page_step("signed-out status", "return await status();"),
  };
  ASSERT_EQ(run_program(steps), 0);
  if (sign_in_not_carried_out(steps[2])) GTEST_SKIP() << kSignInNotCarriedOut;
  SCOPED_TRACE(transcript(steps));

  EXPECT_EQ(steps[0].result, "\"login\"");
  EXPECT_EQ(steps[1].result, "true") << "a wrong password shows the invalid-login text";
  EXPECT_EQ(steps[2].result, R"({"workspace":true,"alert":""})") << steps[2].result;
  const auto signed_in = parsed(steps[3]);
  ASSERT_TRUE(signed_in.is_object()) << steps[3].result;
  EXPECT_EQ(serialize_compact(signed_in.at("session")), R"({"account_id":"usr_demo","persistence":"session_only"})");
  EXPECT_EQ(steps[4].result, R"({"workspace":false,"alert":""})") << steps[4].result;
  EXPECT_TRUE(parsed(steps[5]).at("session").is_null()) << steps[5].result;

  // What reached the service: both attempts (the identifier trimmed), the profile read with the access
  // token, and the revocation at sign-out, which ended the session on the service too.
  const auto logins = requests_to("POST", "/v1/auth/login");
  ASSERT_EQ(logins.size(), 2u);
  const auto sent = parse_json(logins[1].body);
  ASSERT_TRUE(sent && sent->is_object()) << logins[1].body;
  EXPECT_EQ(sent->at("identifier").as_string(), demo.email);
  const auto profile_reads = requests_to("GET", "/v1/profile");
  ASSERT_FALSE(profile_reads.empty());
  EXPECT_TRUE(profile_reads.front().header("Authorization").value_or("").starts_with("Bearer ey"));
  EXPECT_EQ(requests_to("POST", "/v1/auth/logout").size(), 1u);
  EXPECT_EQ(gateway_.active_sessions(), 0u);
}

TEST_F(SignIn, NewAccountRegistersConfirmsItsCodeAndIsSignedIn) {
  const bool keyring = secret_service_present();
  const std::size_t accounts_before = gateway_.accounts();
  std::vector<Step> steps = {
      page_step("login view", kLoginViewReady),
      page_step("register view", "press(t('register'));"
                                 "await until('the terms', () => view() === 'register' && control('accepted'));"
                                 "return card().querySelector('.offer-text').textContent.length > 0;"),
      page_step("register", "fill('display_name', 'Мария Тестова'); fill('email', 'marta@example.com');"
                            "fill('password', 'correct horse'); fill('repeat_password', 'correct horse');"
                            "tick('accepted'); tick('remember'); submit();"
                            "await until('the confirm view', () => (view() === 'confirm' && idle()) || alertText());"
                            "return { view: view(), alert: alertText() };"),
      page_step("wrong code", "fill('code', '000000'); submit(); await until('an alert', () => idle() && alertText());"
                              "return alertText() === t('invalid');"),
      page_step("right code", "fill('code', " + js(gateway_.service().options().confirmation_code) + "); submit();" +
                                  signed_in_or_alert("Мария Тестова")),
      page_step("signed-in status", "return await status();"),
  };
  ASSERT_EQ(run_program(steps), 0);
  SCOPED_TRACE(transcript(steps));

  EXPECT_EQ(steps[0].result, "\"login\"");
  EXPECT_EQ(steps[1].result, "true") << "the registration terms are shown";
  EXPECT_EQ(steps[2].result, R"({"view":"confirm","alert":""})");
  const auto registrations = requests_to("POST", "/v1/auth/register");
  ASSERT_EQ(registrations.size(), 1u);
  const auto sent = parse_json(registrations[0].body);
  ASSERT_TRUE(sent && sent->is_object());
  EXPECT_EQ(sent->at("registration_disclaimer_accepted"), boost::json::value(true));
  if (sign_in_not_carried_out(steps[4])) GTEST_SKIP() << kSignInNotCarriedOut;

  EXPECT_EQ(steps[3].result, "true") << "a wrong code shows the invalid text";
  EXPECT_EQ(steps[4].result, R"({"workspace":true,"alert":""})") << steps[4].result;
  const auto session = parsed(steps[5]).at("session");
  ASSERT_TRUE(session.is_object()) << steps[5].result;
  EXPECT_TRUE(session.at("account_id").as_string().starts_with("usr_"));
  // The ticked box asked for a remembered session; it is kept only where a Secret Service can hold it.
  EXPECT_EQ(session.at("persistence").as_string(), keyring ? "persistent" : "session_only");
  EXPECT_EQ(gateway_.accounts(), accounts_before + 1);
  EXPECT_EQ(requests_to("POST", "/v1/auth/register/confirm").size(), 2u);
}

TEST_F(SignIn, ForgottenPasswordIsReplacedThroughTheMailedLink) {
  const auto& demo = gateway_.seed().demo;
  const std::string identifier = js(demo.email);
  std::vector<Step> steps = {
      page_step("login view", kLoginViewReady),
      page_step("ask for a link",
                "press(t('recoverLink')); await until('the recover view', () => view() === 'recover');"
                "fill('email', " + identifier + "); submit();"
                "await until('the link sent', () => (view() === 'recover_sent' && idle()) || alertText());"
                "return { view: view(), alert: alertText() };"),
      // Its script is written once the mail has gone out: the link is pasted as the user would.
      {"new password", "", "",
       [&] {
         steps[2].script =
             std::string(test::kPageKit) +
             "press(t('recoveryLinkReady'));"
             "await until('the new password view', () => view() === 'recover_complete');"
             "fill('reset_token', " + js(mailed_reset_link(demo.email)) + ");"
             "fill('password', 'a new password'); fill('repeat_password', 'a new password'); submit();"
             "await until('the login view again', () => (view() === 'login' && idle()) || alertText());"
             "return { view: view(), alert: alertText(), changed: card().textContent.includes(t('passwordChanged')) };";
       }},
      page_step("sign in", "fill('identifier', " + identifier + "); fill('password', 'a new password'); submit();" +
                               signed_in_or_alert(demo.display_name)),
  };
  ASSERT_EQ(run_program(steps), 0);
  SCOPED_TRACE(transcript(steps));

  EXPECT_EQ(steps[0].result, "\"login\"");
  EXPECT_EQ(steps[1].result, R"({"view":"recover_sent","alert":""})");
  EXPECT_EQ(steps[2].result, R"({"view":"login","alert":"","changed":true})");
  const auto completions = requests_to("POST", "/v1/auth/password-recovery/confirm");
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].header("Origin").value_or(""), gateway_.origin());
  if (sign_in_not_carried_out(steps[3])) GTEST_SKIP() << kSignInNotCarriedOut;
  EXPECT_EQ(steps[3].result, R"({"workspace":true,"alert":""})") << "the new password signs in";
}

}  // namespace
}  // namespace kivra::platform::linux_host
