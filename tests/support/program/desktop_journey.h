// Whole-program journeys: the real program in its real window (under tests/with-desktop.sh), pointed at a
// gateway whose certificate authority is the only one it trusts, with a fresh user (HOME and the XDG
// folders inside a temporary folder), driven from its page step by step (page_driver.h).
//
// `kPageKit` starts every step's script: the page's own texts (so buttons are found by what they say),
// the auth card's controls, the workspace, and a bounded wait for a condition of the page (two minutes: a
// page that never gets there ends the step with an exception instead of hanging the test). The page
// draws a change at its next animation frame, so a wait first lets the page draw what the step did
// (`drawn`); a look at the page right after an action, without a wait, sees it as it was.
#pragma once

#include <boost/json/value.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_parse.h"
#include "base/json_write.h"
#include "platform/linux/webview_host.h"
#include "program/desktop_program.h"
#include "support/program/page_driver.h"
#include "support/peers/test_pki.h"

namespace kivra::test {

inline constexpr const char* kPageKit = R"JS(
const { copy } = await import('/messenger/text.js');
const t = copy(document.documentElement.lang === 'en' ? 'en' : 'ru');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Two animation frames, or a third of a second in a window that gets none (a minimised one).
const drawn = () => Promise.race([new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))), sleep(300)]);
const until = async (what, test) => {
  await drawn();
  for (const end = Date.now() + 120000; Date.now() < end; await sleep(25)) {
    const value = test();
    if (value) return value;
  }
  throw new Error('the page never reached: ' + what);
};
const card = () => document.querySelector('.auth-card');
const idle = () => card() && card().getAttribute('aria-busy') === 'false';
const view = () => card()?.getAttribute('data-view') ?? null;
const control = (name) => card().querySelector(`form [name="${name}"]`);
const fill = (name, value) => {
  const input = control(name);
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
const tick = (name) => { if (!control(name).checked) control(name).click(); };
const submit = () => card().querySelector('form button[type="submit"]').click();
const press = (label) =>
  [...document.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === label).click();
const alertText = () => card()?.querySelector('[role="alert"]')?.textContent ?? '';
const workspace = () => document.querySelector('[data-testid="desktop-workspace"]');
const status = () => window.__KIVRA_INTERNALS__.invoke('desktop_status');
)JS";

// The login view once start-up has found the gateway configured (its submit button is enabled).
inline constexpr const char* kLoginViewReady = R"JS(
await until('the login view, ready', () => view() === 'login' && idle() &&
  !card().querySelector('form button[type="submit"]').disabled);
return view();
)JS";

inline Step page_step(std::string name, std::string body) {
  return Step{std::move(name), std::string(kPageKit) + body, ""};
}

// `text` as a JavaScript string literal.
inline std::string js(std::string_view text) { return serialize_compact(boost::json::value(text)); }

// Every step's name and result, for failure messages.
inline std::string transcript(const std::vector<Step>& steps) {
  std::string text;
  for (const auto& step : steps) text += "\n  " + step.name + ": " + step.result;
  return text;
}

// A step's result as JSON (the text itself as a string when it is not JSON).
inline boost::json::value parsed(const Step& step) {
  auto value = parse_json(step.result);
  return value ? *value : boost::json::value(step.result);
}

// What a whole-program test lacks here to run: a display, and a session bus when `bus`; empty when it
// can run.
inline std::string missing_desktop(bool bus) {
  if (std::getenv("DISPLAY") == nullptr) return "a display";
  if (bus && std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return "a session bus";
  return "";
}

// A fresh user inside `home` and the program configured for `origin`, trusting only the test PKI's
// authority. The variables stay set until `forget_gateway`.
inline void prepare_user(const std::filesystem::path& home, const std::string& origin) {
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  const auto ca_file = home / "gateway-ca.pem";
  std::ofstream(ca_file) << shared_test_pki().ca.certificate_pem;
  setenv("MSG_KIVRA_GATEWAY_ORIGIN", origin.c_str(), 1);
  setenv("MSG_KIVRA_GATEWAY_CA_FILE", ca_file.c_str(), 1);
}

inline void forget_gateway() {
  unsetenv("MSG_KIVRA_GATEWAY_ORIGIN");
  unsetenv("MSG_KIVRA_GATEWAY_CA_FILE");
}

}  // namespace kivra::test

// Ends the calling test (from SetUp or the test's body) where the private desktop it needs is missing:
// skipped on a developer's machine, failed under CI, which runs every whole-program test inside
// tests/with-desktop.sh.
#define KIVRA_REQUIRE_DESKTOP(bus)                                                                      \
  do {                                                                                                  \
    const std::string kivra_missing = ::kivra::test::missing_desktop(bus);                              \
    if (!kivra_missing.empty()) {                                                                       \
      if (std::getenv("CI") != nullptr) FAIL() << "CI runs this test inside tests/with-desktop.sh, with " \
                                               << kivra_missing;                                         \
      GTEST_SKIP() << "needs " << kivra_missing << " (run through tests/with-desktop.sh)";              \
    }                                                                                                   \
  } while (false)
