// Whole-program figures measured inside the real program (run through bench/whole_program.sh):
//   window_bench roundtrip         - page -> native -> page round trip of desktop_status against a command the
//                                    host refuses at once (the bridge's own floor), 1000 sequential calls each
//   window_bench startup           - time from the start of the process to the page's first desktop_status reply
//   window_bench realtime-latency [frames]
//                                  - one realtime text frame at a time, written by an in-process realtime server,
//                                    until the page's channel callback has signalled native code; plus the
//                                    floors of that path measured alone, taking turns: a bare script posting to
//                                    native code, one frame as a script through the bridge's deliver, the
//                                    same frame as the function call the host's channel port makes, and the
//                                    same frame as the answer to a message the page parked beforehand (see
//                                    `realtime_latency`)
//   window_bench realtime-burst [events]
//                                  - a burst of small events: rate from the first frame written to the page's
//                                    last callback, order checked in the page, and the page's responsiveness
//                                    (desktop_status round trips, animation frames) idle and during the burst;
//                                    the service packs many frames into each write (BURST_WRITES=per-frame:
//                                    one frame per write), and the page's JSON.parse of one full delivery is
//                                    timed apart
//   window_bench realtime-burst-notify [events]
//                                  - the same burst with notifications on and the burst's chat open: each
//                                    event is a new message from someone else judged for a notification
//   window_bench delivery-cost [runs]
//                                  - what one full channel delivery (about 256 KiB of burst frames) costs the
//                                    page: the call carrying the text alone, with JSON.parse, and through the
//                                    bridge's deliver to a callback (see `delivery_cost`)
//   window_bench pane-open [runs]  - the conversation pane: from a 45-message page's reply to the drawn pane, with
//                                    where a render's time goes (building, insertion, first style and layout,
//                                    scroll offsets); PANE_CSS="<rule>" adds a style rule to every other opening
//                                    and prints both medians
//   window_bench pane-scroll [messages]
//                                  - scrolling back from the newest to the first of 300 messages: frame gaps
//   window_bench memory            - the memory (PSS) of the program and of its web process idle, after 40000
//                                    invocations and after ten invocations with a 10 MiB argument, each
//                                    measured after the page has been quiet for 3 s
//   window_bench pane-burst [events]
//                                  - 1000 new messages over the realtime link into the open chat, which holds a
//                                    full window of 240: all drawn in order, frame gaps, and the web process's
//                                    memory before and after
//   window_bench large-reply [MiB] - a long conversation list of about 54 MiB (Cyrillic text) through
//                                    gateway_request to the page, once and then four at once: the PSS of
//                                    this process (the program; not its web process) idle before, its peak
//                                    (sampled every 20 ms) and 8 s after each reply reached the page
//   window_bench binary-memory [count]
//                                  - 25 MiB attachments: `count` media_fetch replies through gateway_request to
//                                    the page one after another, then `count` save_attachment commands of the
//                                    same attachment: the program's PSS idle before, its peak and 8 s after
//                                    each series, as for the large reply
//   window_bench remember-session <identifier> <password>
//                                  - signs in to the configured gateway with the session remembered, for
//                                    bench/startup.py's restored-session runs
//   window_bench small-traffic [rounds]
//                                  - steady small traffic: rounds of one bearer gateway_request and one
//                                    realtime event; this process's minor page faults over the rounds and its
//                                    PSS after 3 s of quiet before and after them
// The realtime modes sign in through the page against the in-process server, which answers sign-in with
// tokens it makes up and accepts the realtime upgrade on the same origin. Each ends with one line
// "summary key=value ..." that bench/whole_program.sh gathers over several runs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include "base/base64.h"
#include "platform/linux/webview_host.h"
#include "program/desktop_program.h"
#include "support/peers/fake_realtime_server.h"
#include "support/program/page_driver.h"
#include "support/program/web_process.h"
#include "support/fakes/temp_dir.h"
#include "support/peers/test_pki.h"

namespace {

using kivra::test::Step;
using Clock = std::chrono::steady_clock;

// 1000 sequential calls of each command in 10 batches of 100, the two commands' batches interleaved so
// both see the same machine. The page's clock is coarse (1 ms), so batches are timed and each call's
// time is the batch time / 100. Answers {"status": [ms per call...], "refused": [...]}.
constexpr const char kRoundTripScript[] =
    "const i = window.__KIVRA_INTERNALS__;"
    "const status = async () => { await i.invoke('desktop_status'); };"
    "const refused = async () => { try { await i.invoke('not_a_command'); } catch (e) {} };"
    "const batch = async (call) => { const t = performance.now();"
    "  for (let k = 0; k < 100; ++k) await call(); return (performance.now() - t) / 100; };"
    "for (let w = 0; w < 50; ++w) { await status(); await refused(); }"
    "const times = {status: [], refused: []};"
    "for (let b = 0; b < 10; ++b) { times.status.push(await batch(status)); times.refused.push(await batch(refused)); }"
    "return times;";

double median_of(const boost::json::value& array) {
  std::vector<double> values;
  for (const auto& v : array.as_array()) values.push_back(v.to_number<double>());
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

int roundtrip() {
  std::vector<Step> steps = {{"round trips", kRoundTripScript, "", {}}};
  if (kivra::test::run_program(steps) != 0) return 1;
  const auto times = boost::json::parse(steps[0].result);
  const double status = median_of(times.at("status"));
  const double refused = median_of(times.at("refused"));
  std::printf("desktop_status round trip median: %.3f ms\n", status);
  std::printf("refused command round trip median: %.3f ms\n", refused);
  std::printf("ratio: %.2f\n", refused > 0 ? status / refused : 0.0);
  return 0;
}

int startup(std::chrono::steady_clock::time_point started) {
  std::vector<Step> steps = {
      {"first status", "return await window.__KIVRA_INTERNALS__.invoke('desktop_status');", "", {}},
  };
  std::chrono::steady_clock::time_point answered;
  const auto mark = [&](auto&, const auto&) {
    steps.push_back({"mark", "return 0;", "", [&] { answered = std::chrono::steady_clock::now(); }});
  };
  if (kivra::test::run_program(steps, mark) != 0) return 1;
  std::printf("start to first desktop_status reply: %.1f ms\n",
              std::chrono::duration<double, std::milli>(answered - started).count());
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Realtime

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Spread {
  std::size_t count = 0;
  double median = 0;
  double p99 = 0;
  double max = 0;
};

Spread spread_of(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.count = values.size();
  s.median = values[values.size() / 2];
  s.p99 = values[std::min(values.size() - 1, (values.size() * 99) / 100)];
  s.max = values.back();
  return s;
}

// A compact token as the service issues them: header, claims (base64url JSON), a signature nobody checks.
std::string made_up_token(const char* use) {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count() + 3600;
  const std::string claims = R"({"sub":"bench-user","sid":"bench-session","iss":"bench","token_use":")" +
                             std::string(use) + R"(","exp":)" + std::to_string(exp) + "}";
  return kivra::encode_base64url(std::string_view(R"({"alg":"none"})")) + "." + kivra::encode_base64url(claims) +
         ".bench";
}

// The service's side of a realtime event as it arrives on the socket: a new message with its sequence.
std::string event_text(const char* chat, std::uint64_t sequence) {
  return R"({"type":"message.created","chat_id":")" + std::string(chat) + R"(","message_id":"m)" +
         std::to_string(sequence) + R"(","sequence":)" + std::to_string(sequence) +
         R"(,"sender_user_id":"bench-peer","text":"hello"})";
}

// The in-process service: sign-in answered with made-up tokens, the realtime upgrade accepted, frames
// written without Nagle's delay. Points the program at it through its environment (set before the
// program starts; the benchmark is the only thread then).
class RealtimeService {
 public:
  RealtimeService() {
    const auto ca_file = temp_.path() / "gateway-ca.pem";
    std::ofstream(ca_file) << kivra::test::shared_test_pki().ca.certificate_pem;
    setenv("MSG_KIVRA_GATEWAY_ORIGIN", server_.origin().c_str(), 1);
    setenv("MSG_KIVRA_GATEWAY_CA_FILE", ca_file.c_str(), 1);
  }

  // The link the program holds now (the last accepted one), waiting for it if need be.
  std::shared_ptr<kivra::test::RealtimePeer> peer() const {
    const std::size_t count = server_.peer_count();
    return server_.wait_for_peer(count == 0 ? 0 : count - 1, std::chrono::seconds(10));
  }
  std::size_t links() const { return server_.peer_count(); }

 private:
  static kivra::test::FakeRealtimeServer::Options options() {
    kivra::test::FakeRealtimeServer::Options options;
    options.no_delay = true;
    options.http = [](const kivra::test::HttpExchange& request) {
      kivra::test::HttpAnswer answer;
      if (request.method == "POST" && request.target == "/v1/auth/login") {
        answer.status = 200;
        answer.json_body = R"({"access_token":")" + made_up_token("access") + R"(","refresh_token":")" +
                           made_up_token("refresh") + R"("})";
      } else if (request.method == "GET" && request.target == "/v1/profile") {
        answer.status = 200;
        answer.json_body = R"({"id":"bench-user","display_name":"Bench"})";
      }
      return answer;
    };
    return options;
  }

  kivra::test::TempDir temp_;
  kivra::test::FakeRealtimeServer server_{options()};
};

// Signals from the page, time-stamped the moment they reach the main thread. The page posts to a script
// message handler of the benchmark's own ("kivraBench"): one hop, no command dispatch, no reply.
class PageSignals {
 public:
  using Handler = std::function<void(const std::string& text, Clock::time_point at)>;

  explicit PageSignals(Handler handler) : handler_(std::move(handler)) {}
  PageSignals(const PageSignals&) = delete;
  PageSignals& operator=(const PageSignals&) = delete;
  ~PageSignals() {
    // A message still parked is let go unanswered (the page has gone by now).
    if (parked_ != nullptr) webkit_script_message_reply_unref(parked_);
  }

  // Registers the handler on the main window's web view. Main thread, after setup.
  bool attach() {
    view_ = kivra::test::find_main_web_view();
    if (view_ == nullptr) return false;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    g_signal_connect(content, "script-message-received::kivraBench", G_CALLBACK(on_message), this);
    g_signal_connect(content, "script-message-with-reply-received::kivraBenchPark", G_CALLBACK(on_park), this);
    return webkit_user_content_manager_register_script_message_handler(content, "kivraBench") == TRUE &&
           webkit_user_content_manager_register_script_message_handler_with_reply(content, "kivraBenchPark",
                                                                                  nullptr) == TRUE;
  }

  // Whether the page has a message to "kivraBenchPark" waiting for its reply.
  [[nodiscard]] bool parked() const { return parked_ != nullptr; }
  // Answers the waiting message with `text`, as the program answers a command after its handler has
  // returned: the text of WebKit's error reply, so that no JavaScript context of the message is kept
  // (src/platform/linux/reply.h says why). Main thread.
  void answer_parked(const std::string& text) {
    if (parked_ == nullptr) return;
    webkit_script_message_reply_return_error_message(parked_, text.c_str());
    webkit_script_message_reply_unref(parked_);
    parked_ = nullptr;
  }
  // Called when a message is parked (main thread).
  std::function<void()> on_parked;

  // Runs `script` in the page without waiting for it.
  void evaluate(const std::string& script) const {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // Calls the function `body` with one string argument "frames" without waiting for it: the form in which
  // the host's channel port hands a batch of frames to the page.
  void call(const std::string& body, const std::string& frames) const {
    if (view_ == nullptr) return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "frames", g_variant_new_string(frames.c_str()));
    GVariant* value = g_variant_ref_sink(g_variant_dict_end(&arguments));
    webkit_web_view_call_async_javascript_function(view_, body.data(), static_cast<gssize>(body.size()), value, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(value);
  }

 private:
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    const Clock::time_point at = Clock::now();
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const std::string value = text != nullptr ? text : "";
    g_free(text);
    static_cast<PageSignals*>(data)->handler_(value, at);
  }

  static gboolean on_park(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<PageSignals*>(data);
    if (self->parked_ != nullptr) return FALSE;  // one at a time
    self->parked_ = webkit_script_message_reply_ref(reply);
    if (self->on_parked) self->on_parked();
    return TRUE;
  }

  Handler handler_;
  WebKitWebView* view_ = nullptr;
  WebKitScriptMessageReply* parked_ = nullptr;  // main thread
};

// Page helpers every realtime step starts with.
const char* const kRealtimeKit = R"JS(
const i = window.__KIVRA_INTERNALS__;
const post = (m) => window.webkit.messageHandlers.kivraBench.postMessage(m);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const within = (promise, ms) => Promise.race([promise.then(() => 'ok'), sleep(ms).then(() => 'timeout')]);
const spread = (values) => {
  const v = [...values].sort((a, b) => a - b);
  if (v.length === 0) return { count: 0, median: 0, p99: 0, max: 0 };
  return { count: v.length, median: v[v.length >> 1], p99: v[Math.min(v.length - 1, Math.floor(v.length * 0.99))], max: v[v.length - 1] };
};
)JS";

// Signs in through the page (a gateway_request "login", as the sign-in form sends it).
const char* const kSignInScript = R"JS(
const reply = await i.invoke('gateway_request', { request: { operation: 'login',
  body: { identifier: 'bench@example.com', password: 'bench-password' } } });
return reply.status;
)JS";

// Registers the page's event channel and starts the realtime task the way the page's realtime module
// does: each "reconcile" is confirmed with realtime_ready; events go to `window.__bench.onEvent`.
// The program keeps one realtime task per page: a later realtime_start (the page's own realtime module
// starts one once its workspace opens, which under load can come after this step) replaces this one,
// and this channel then gets its closing frame ({end: true}) and nothing more. `bench.frames` counts
// every frame the channel took; `bench.ended` notes the closing frame and calls `bench.onEnd`.
const char* const kSubscribeScript = R"JS(
const bench = window.__bench = { statuses: [], epoch: 0, channel: 0, frames: 0, ended: false, onEvent: () => {} };
let connected;
const isConnected = new Promise((resolve) => { connected = resolve; });
bench.channel = i.transformCallback((frame) => {
  ++bench.frames;
  if (frame.end === true) {
    bench.ended = true;
    if (bench.onEnd) bench.onEnd();
    return;
  }
  const m = frame.message;
  if (!m) return;
  if (m.kind === 'event') return bench.onEvent(m);
  if (m.kind === 'reconcile') {
    bench.epoch = m.epoch;
    if (bench.onReconcile) bench.onReconcile(m);
    i.invoke('realtime_ready', { epoch: m.epoch }).catch(() => {});
  } else if (m.kind === 'status') {
    bench.statuses.push(m.state);
    if (m.state === 'connected') connected();
  }
});
await i.invoke('realtime_start', { onEvent: '__CHANNEL__:' + bench.channel });
return { connected: await within(isConnected, 20000), statuses: bench.statuses };
)JS";

// Frames one at a time: the page posts each event's sequence the moment its callback runs.
std::string latency_script(std::size_t frames) {
  return std::string(kRealtimeKit) + "const N = " + std::to_string(frames) + R"JS(;
const bench = window.__bench;
let seen = 0, done;
const finished = new Promise((resolve) => { done = resolve; });
bench.onEvent = (m) => { post(String(m.event.sequence)); if (++seen === N) done(); };
// A channel the program closed (another realtime_start in the page) takes no further frames.
const ended = new Promise((resolve) => { bench.onEnd = resolve; });
if (bench.ended) bench.onEnd();
post('latency-ready');
const outcome = await Promise.race([within(finished, 180000), ended.then(() => 'ended')]);
bench.onEnd = null;
return { outcome, seen, statuses: bench.statuses };
)JS";
}

// The floors of the path, driven from native code: "bare" is evaluate_javascript of a postMessage;
// "deliver" is evaluate_javascript of one channel frame through the bridge's deliver to the callback,
// which posts; "call" is the same frame handed over as the host's channel port does it, a function call
// whose argument is the frames' JSON text; "parked" is the same text as the answer to a script message
// the page sent beforehand and waits on (no script is run to hand it over). The page hands its channel and epoch over; native code
// answers "finished" at the end.
std::string floor_script() {
  return std::string(kRealtimeKit) + R"JS(
const bench = window.__bench;
let done;
const finished = new Promise((resolve) => { done = resolve; });
bench.finished = done;
bench.onEvent = (m) => post('d' + m.event.sequence);
// A message parked with the benchmark, answered with a delivery's text (the message of the error its post
// is rejected with, as the host answers): handed to the bridge's deliver as the channel body would, then
// parked again.
const park = () => window.webkit.messageHandlers.kivraBenchPark.postMessage('').then(() => {}, (carrier) => {
  i.deliver(bench.channel, JSON.parse(carrier.message));
  park();
}).catch(() => {});
park();
post('floor-ready:' + bench.channel + ':' + bench.epoch);
return { outcome: await within(finished, 180000), statuses: bench.statuses };
)JS";
}

// The burst: the page counts the events, checks `order` and the payload's sequence, counts how many
// deliveries (one evaluate_javascript each) carried them, and times desktop_status round trips and
// animation frames, first idle, then while the burst runs.
// The probes stop on a property of an object, not on a `let` variable: with WebKitGTK 2.50.6 the hot,
// optimised probe loops went on reading a captured `let` as true for seconds to minutes after the async
// function had set it to false (not seen with JSC_useFTLJIT=false, nor with a property).
std::string burst_script(std::size_t events, bool notifications) {
  return std::string(kRealtimeKit) + "const N = " + std::to_string(events) +
         ";\nconst notifications = " + (notifications ? "true" : "false") + R"JS(;
const bench = window.__bench;
// With notifications on and the burst's chat open, every event is a new message from someone else that
// the native side judges for a notification (the window's focus decides it) before it forwards it.
if (notifications) {
  await i.invoke('native_set_context', { context: { active_chat_id: 'bench-burst', voice_allowed: false,
    notifications_enabled: true, dialog_open: false } });
}
const statusTimes = async (until) => {
  const times = [];
  while (until()) { const t = performance.now(); await i.invoke('desktop_status'); times.push(performance.now() - t); }
  return times;
};
const frameGaps = (until) => new Promise((resolve) => {
  const gaps = [];
  let previous = null;
  const tick = (t) => {
    if (previous !== null) gaps.push(t - previous);
    previous = t;
    if (until()) requestAnimationFrame(tick); else resolve(gaps);
  };
  requestAnimationFrame(tick);
});
const idleEnd = performance.now() + 1000;
const idleNow = () => performance.now() < idleEnd;
const [idleStatus, idleFrames] = await Promise.all([statusTimes(idleNow), frameGaps(idleNow)]);

// The page's own share of one full delivery: JSON.parse of a delivery's text as the host sends it
// (about 256 KiB of frames like the burst's), timed apart from the burst.
const parseTimes = [];
{
  const frame = (k) => JSON.stringify({ index: k, message: { realm: 'origin-bench', account_id: 'bench-user',
    kind: 'event', epoch: 1, order: k, event: { type: 'message.created', chat_id: 'bench-burst', message_id: 'm' + k,
    sequence: k, sender_user_id: 'bench-peer', text: 'hello' } } });
  const parts = [];
  let size = 2;
  for (let k = 1; size < 256 * 1024; ++k) { const f = frame(k); parts.push(f); size += f.length + 1; }
  parts.pop();
  const text = '[' + parts.join(',') + ']';
  for (let run = 0; run < 21; ++run) { const t = performance.now(); JSON.parse(text); parseTimes.push(performance.now() - t); }
}
let count = 0, ordered = true, lastOrder = -1, lastSequence = 0, deliveries = 0, inDelivery = false;
let firstAt = 0, lastAt = 0, done, callbackMs = 0;
const control = { running: true };
const finished = new Promise((resolve) => { done = resolve; });
bench.onEvent = (m) => {
  if (!inDelivery) {
    inDelivery = true;
    ++deliveries;
    const started = performance.now();
    queueMicrotask(() => { inDelivery = false; callbackMs += performance.now() - started; });
  }
  if (count === 0) { firstAt = performance.now(); lastOrder = m.order - 1; }
  if (m.order !== lastOrder + 1 || m.event.sequence !== lastSequence + 1) ordered = false;
  lastOrder = m.order;
  lastSequence = m.event.sequence;
  if (++count === N) { lastAt = performance.now(); post('burst-done'); done(); }
};
// A page that falls too far behind is told to reload (a "reconcile"): the events after it are not
// sent to it, so the burst ends there instead of waiting for events that will not come. That holds
// for a page that fell behind before its first event too: any "reconcile" after the start is a reload.
let reloadedAt = -1;
bench.onReconcile = () => { if (reloadedAt < 0) { reloadedAt = count; post('burst-reloaded'); done('reloaded'); } };
// A channel the program closed (its task replaced by another realtime_start in this page) takes no
// further frames: the burst ends there too, and says how far it got.
let endedAt = -1;
const onEnd = () => { if (endedAt < 0) { endedAt = count; done('ended'); } };
if (bench.ended) onEnd(); else bench.onEnd = onEnd;
const framesBefore = bench.frames;
const during = () => control.running;
const probes = Promise.all([statusTimes(during), frameGaps(during)]);
post('burst-ready');
const outcome = await Promise.race([finished.then((why) => why === 'reloaded' || why === 'ended' ? why : 'ok'),
  sleep(300000).then(() => 'timeout')]);
bench.onReconcile = null;
bench.onEnd = null;
control.running = false;
const [busyStatus, busyFrames] = await probes;
return { outcome, reloadedAt: Math.max(reloadedAt, 0), endedAt, channelFrames: bench.frames - framesBefore, count, ordered, deliveries, callbackMs, parse: spread(parseTimes), pageSpan: lastAt - firstAt, statuses: bench.statuses,
  idleStatus: spread(idleStatus), idleFrames: spread(idleFrames), busyStatus: spread(busyStatus), busyFrames: spread(busyFrames) };
)JS";
}

// Runs the program with the sign-in and subscribe steps, then `steps`; the page's signals go to `on_signal`.
// False when the program or a step failed (the transcript is printed).
// Without `subscribe` the extra steps start the realtime link themselves.
bool run_realtime_program(std::vector<Step> extra, const PageSignals::Handler& on_signal,
                          std::function<void(PageSignals&)> attached, std::vector<Step>& steps, bool subscribe = true) {
  steps = {{"sign in", std::string(kRealtimeKit) + kSignInScript, "", {}}};
  if (subscribe) steps.push_back({"subscribe", std::string(kRealtimeKit) + kSubscribeScript, "", {}});
  for (auto& step : extra) steps.push_back(std::move(step));
  PageSignals signals(on_signal);
  bool attached_ok = false;
  const int status = kivra::test::run_program(steps, [&](auto&, const auto&) {
    attached_ok = signals.attach();
    if (attached_ok) attached(signals);
  });
  bool good = status == 0 && attached_ok && steps[0].result == "200" &&
              (!subscribe || steps[1].result.find(R"("connected":"ok")") != std::string::npos);
  for (std::size_t k = subscribe ? 2 : 1; k < steps.size(); ++k) {
    good = good && steps[k].result.find(R"("outcome":"ok")") != std::string::npos;
  }
  if (!good) {
    std::fprintf(stderr, "realtime run failed (exit %d, signals %s):\n", status, attached_ok ? "attached" : "missing");
    for (const auto& step : steps) std::fprintf(stderr, "  %s: %s\n", step.name.c_str(), step.result.c_str());
  }
  return good;
}

// Latency of one frame: the server records when it starts writing the frame; the page's callback posts
// the frame's sequence; the main thread records its arrival. The difference is an upper bound of the
// time from the socket to the callback (it includes the page -> native signal). One frame is in flight
// at a time, with gaps of 2 to 5 ms between them; the first 20 are a warm-up.
int realtime_latency(std::size_t frames) {
  constexpr std::size_t kWarmUp = 20;
  constexpr std::size_t kFloorSamples = 300;
  RealtimeService service;

  // Shared by the sender thread and the main thread; owner: this function's frame. Guarded by `mutex`.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<Clock::time_point>> written(frames + 1), arrived(frames + 1);
  std::jthread sender;

  // Main-thread state of the floor probes.
  PageSignals* page = nullptr;
  std::string channel, epoch;
  std::size_t probe = 0;
  Clock::time_point probe_started;
  std::vector<double> bare, deliver, call, parked;
  bool waiting_for_park = false;  // a parked-reply probe waits for the page to park its message

  // The probes take turns (bare, deliver, call, parked reply, bare, ...), so that all see the same machine.
  const auto phase = [&] { return (probe - 1) % 4; };
  std::function<void()> next_probe = [&] {
    if (probe == 4 * kFloorSamples) return page->evaluate("window.__bench.finished()");
    ++probe;
    if (phase() == 3 && !page->parked()) {
      waiting_for_park = true;  // started once the page has parked again
      return;
    }
    probe_started = Clock::now();
    if (phase() == 0) return page->evaluate("window.webkit.messageHandlers.kivraBench.postMessage('b')");
    // One frame exactly as the host's channel port writes it.
    const std::string frame = R"({"index":)" + std::to_string(1000000 + probe) +
                              R"(,"message":{"realm":"origin-bench","account_id":"bench-user","kind":"event","epoch":)" +
                              epoch + R"(,"order":)" + std::to_string(probe) + R"(,"event":)" +
                              event_text("bench-floor", probe) + "}}";
    if (phase() == 3) return page->answer_parked("[" + frame + "]");
    if (phase() == 1) {
      return page->evaluate("window.__KIVRA_INTERNALS__&&window.__KIVRA_INTERNALS__.deliver(" + channel + ",[" + frame +
                            "]);");
    }
    // The same frame as a function call with the frames' text as its argument.
    page->call("const internals = window.__KIVRA_INTERNALS__;\nif (internals) internals.deliver(" + channel +
                   ", JSON.parse(frames));",
               "[" + frame + "]");
  };
  auto probe_later = [&] {
    g_timeout_add(2, [](gpointer data) -> gboolean {
      (*static_cast<std::function<void()>*>(data))();
      return G_SOURCE_REMOVE;
    }, &next_probe);
  };

  auto send_frames = [&] {
    const auto peer = service.peer();
    if (!peer) return;
    for (std::size_t k = 1; k <= frames; ++k) {
      peer->send_text(event_text("bench-latency", k), [&, k](Clock::time_point at) {
        std::lock_guard lock(mutex);
        written[k] = at;
      });
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(5), [&] { return arrived[k].has_value(); });
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(2000 + 1000 * (k % 4)));
    }
  };

  auto on_signal = [&](const std::string& text, Clock::time_point at) {
    if (text == "latency-ready") {
      sender = std::jthread(send_frames);
    } else if (text.starts_with("floor-ready:")) {
      const auto colon = text.find(':', 12);
      channel = text.substr(12, colon - 12);
      epoch = text.substr(colon + 1);
      probe_later();
    } else if (text == "b" || text.starts_with("d")) {
      (phase() == 0 ? bare : phase() == 1 ? deliver : phase() == 2 ? call : parked).push_back(millis(at - probe_started));
      probe_later();
    } else if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
      const std::size_t k = std::stoul(text);
      std::lock_guard lock(mutex);
      if (k < arrived.size()) arrived[k] = at;
      changed.notify_all();
    }
  };

  std::vector<Step> steps;
  const bool good = run_realtime_program(
      {{"latency", latency_script(frames), "", {}}, {"floors", floor_script(), "", {}}}, on_signal,
      [&](PageSignals& signals) {
        page = &signals;
        signals.on_parked = [&] {
          if (!waiting_for_park) return;
          waiting_for_park = false;
          --probe;  // the probe runs now
          next_probe();
        };
      },
      steps);
  if (sender.joinable()) sender.join();
  if (!good) return 1;

  std::vector<double> latency;
  std::size_t lost = 0;
  for (std::size_t k = kWarmUp + 1; k <= frames; ++k) {
    if (written[k] && arrived[k]) {
      latency.push_back(millis(*arrived[k] - *written[k]));
    } else {
      ++lost;
    }
  }
  const Spread total = spread_of(latency);
  const Spread floor_bare = spread_of(bare);
  const Spread floor_deliver = spread_of(deliver);
  const Spread floor_call = spread_of(call);
  const Spread floor_parked = spread_of(parked);
  std::printf("socket write -> page callback -> native, %zu frames (after %zu warm-up), lost %zu: median %.3f ms, "
              "p99 %.3f ms, max %.3f ms\n",
              total.count, kWarmUp, lost, total.median, total.p99, total.max);
  std::printf("floor, evaluate_javascript -> postMessage -> native, %zu: median %.3f ms, p99 %.3f ms\n",
              floor_bare.count, floor_bare.median, floor_bare.p99);
  std::printf("floor, one frame through the bridge's deliver -> callback -> native, %zu: median %.3f ms, p99 %.3f ms\n",
              floor_deliver.count, floor_deliver.median, floor_deliver.p99);
  std::printf("the same frame as a function call with the frames' text as argument, %zu: median %.3f ms, p99 %.3f ms\n",
              floor_call.count, floor_call.median, floor_call.p99);
  std::printf("the same frame as the answer to a message the page parked, %zu: median %.3f ms, p99 %.3f ms\n",
              floor_parked.count, floor_parked.median, floor_parked.p99);
  std::printf("ratio to the bare floor: median %.2f\n", floor_bare.median > 0 ? total.median / floor_bare.median : 0.0);
  std::printf("summary latency_median=%.3f latency_p99=%.3f latency_max=%.3f bare_median=%.3f bare_p99=%.3f "
              "deliver_median=%.3f deliver_p99=%.3f call_median=%.3f call_p99=%.3f parked_median=%.3f parked_p99=%.3f "
              "ratio=%.2f lost=%zu links=%zu\n",
              total.median, total.p99, total.max, floor_bare.median, floor_bare.p99, floor_deliver.median,
              floor_deliver.p99, floor_call.median, floor_call.p99, floor_parked.median, floor_parked.p99,
              floor_bare.median > 0 ? total.median / floor_bare.median : 0.0, lost, service.links());
  return 0;
}

// What one full channel delivery (about 256 KiB of burst frames) costs the page, split: the function
// call carrying the text and doing nothing else ("transfer"), the same with JSON.parse of the text
// ("parse"), and the host's own channel body handing every frame to a registered callback ("deliver");
// then the same text as the answer to a message the page parked beforehand, alone ("parked transfer")
// and through the bridge's deliver to the callback ("parked deliver"). Each is timed from the hand-over to
// the page's signal reaching native code; the five take turns.
int delivery_cost(std::size_t runs) {
  std::string frames = "[";
  std::size_t count = 0;
  for (std::size_t k = 1;; ++k) {
    const std::string frame = R"({"index":)" + std::to_string(k) +
                              R"(,"message":{"realm":"origin-bench","account_id":"bench-user","kind":"event","epoch":1,"order":)" +
                              std::to_string(k) + R"(,"event":)" + event_text("bench-burst", k) + "}}";
    if (frames.size() + frame.size() + 2 > 256 * 1024) break;
    if (k > 1) frames += ',';
    frames += frame;
    count = k;
  }
  frames += ']';
  PageSignals* page = nullptr;
  std::string channel;
  std::size_t probe = 0;
  Clock::time_point started;
  std::vector<double> transfer, parse, deliver, parked_transfer, parked_deliver;
  bool waiting_for_park = false;
  std::function<void()> next = [&] {
    if (probe == 5 * runs) return page->evaluate("window.__costDone()");
    ++probe;
    const std::size_t phase = (probe - 1) % 5;
    if (phase >= 3 && !page->parked()) {
      waiting_for_park = true;  // started once the page has parked again
      return;
    }
    started = Clock::now();
    if (phase == 3) return page->answer_parked("T" + frames);
    if (phase == 4) return page->answer_parked(frames);
    if (phase == 0) return page->call("window.webkit.messageHandlers.kivraBench.postMessage('n');", frames);
    if (phase == 1) return page->call("JSON.parse(frames); window.webkit.messageHandlers.kivraBench.postMessage('n');", frames);
    page->call("const internals = window.__KIVRA_INTERNALS__;\nif (internals) internals.deliver(" + channel +
                   ", JSON.parse(frames));",
               frames);
  };
  auto on_signal = [&](const std::string& text, Clock::time_point at) {
    if (text.starts_with("ready:")) {
      channel = text.substr(6);
    } else if (text == "n" || text == "c") {
      const std::size_t phase = (probe - 1) % 5;
      (phase == 0   ? transfer
       : phase == 1 ? parse
       : phase == 2 ? deliver
       : phase == 3 ? parked_transfer
                    : parked_deliver)
          .push_back(millis(at - started));
    } else {
      return;
    }
    g_timeout_add(2, [](gpointer data) -> gboolean {
      (*static_cast<std::function<void()>*>(data))();
      return G_SOURCE_REMOVE;
    }, &next);
  };
  const std::string script = std::string(kRealtimeKit) + "const last = " + std::to_string(count) + R"JS(;
let done;
const finished = new Promise((resolve) => { done = resolve; });
window.__costDone = done;
const id = i.transformCallback((f) => { if (f.index === last) post('c'); });
const park = () => window.webkit.messageHandlers.kivraBenchPark.postMessage('').then((text) => {
  if (text.startsWith('T')) post('n'); else i.deliver(id, JSON.parse(text));
  park();
}).catch(() => {});
park();
post('ready:' + id);
return { outcome: await within(finished, 300000) };
)JS";
  std::vector<Step> steps = {{"deliveries", script, "", {}}};
  PageSignals signals(on_signal);
  signals.on_parked = [&] {
    if (!waiting_for_park) return;
    waiting_for_park = false;
    --probe;  // the probe runs now
    next();
  };
  const int status = kivra::test::run_program(steps, [&](auto&, const auto&) {
    if (signals.attach()) page = &signals;
  });
  if (status != 0 || page == nullptr || steps[0].result.find(R"("outcome":"ok")") == std::string::npos) {
    std::fprintf(stderr, "delivery-cost run failed: %s\n", steps[0].result.c_str());
    return 1;
  }
  const Spread t = spread_of(transfer), p = spread_of(parse), d = spread_of(deliver);
  const Spread pt = spread_of(parked_transfer), pd = spread_of(parked_deliver);
  std::printf("one delivery of %zu frames (%zu bytes), call -> page signal -> native, %zu each:\n", count, frames.size(),
              t.count);
  std::printf("  transfer only: median %.2f ms, p99 %.2f ms\n", t.median, t.p99);
  std::printf("  with JSON.parse: median %.2f ms, p99 %.2f ms\n", p.median, p.p99);
  std::printf("  the channel body to a callback: median %.2f ms, p99 %.2f ms\n", d.median, d.p99);
  std::printf("  as the answer to a parked message, transfer only: median %.2f ms, p99 %.2f ms\n", pt.median, pt.p99);
  std::printf("  as the answer to a parked message, through the bridge to a callback: median %.2f ms, p99 %.2f ms\n",
              pd.median, pd.p99);
  std::printf("summary frames=%zu transfer_median=%.2f parse_median=%.2f deliver_median=%.2f "
              "parked_transfer_median=%.2f parked_deliver_median=%.2f\n",
              count, t.median, p.median, d.median, pt.median, pd.median);
  return 0;
}

// Minor page faults of this process (every thread) so far: field 10 of /proc/self/stat. Called where a
// measured phase starts and ends, it also marks them for a system call tracer with one getppid call.
double minor_faults() {
  (void)::getppid();
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));  // from field 3, the state
  std::string field;
  for (int k = 3; k <= 10; ++k) fields >> field;
  return std::strtod(field.c_str(), nullptr);
}

// The burst: `events` small message events written back to back; the rate runs from the start of the
// first frame's write to the arrival of the page's signal after its last callback.
int realtime_burst(std::size_t events, bool notifications) {
  RealtimeService service;
  // The service writes the burst many frames to a write, so that its own per-frame write cost does not
  // bound the rate; BURST_WRITES=per-frame writes one frame per TLS record and socket write instead.
  const char* writes = std::getenv("BURST_WRITES");
  const bool per_frame_writes = writes != nullptr && std::string_view(writes) == "per-frame";
  std::vector<std::string> texts;
  texts.reserve(events);
  for (std::size_t k = 1; k <= events; ++k) texts.push_back(event_text("bench-burst", k));

  // Written on the server thread (first write) and the main thread (done); read after the program ended.
  std::mutex mutex;
  std::optional<Clock::time_point> first_written, last_written, done_at, reloaded_at;
  double faults_ready = 0, faults_done = 0;  // main thread only

  auto on_signal = [&](const std::string& text, Clock::time_point at) {
    if (text == "burst-ready") {
      faults_ready = minor_faults();
      const auto peer = service.peer();
      if (!peer) return;
      const auto on_first_write = [&](Clock::time_point written) {
        std::lock_guard lock(mutex);
        first_written = written;
      };
      if (per_frame_writes) {
        peer->send_texts(std::move(texts), on_first_write);
      } else {
        peer->send_texts_packed(std::move(texts), on_first_write);
      }
      // An empty text after the burst: the program drops it as no event, and its write tells when the
      // service had written the whole burst, so the rate can be told apart from the service's own.
      peer->send_text("", [&](Clock::time_point written) {
        std::lock_guard lock(mutex);
        last_written = written;
      });
    } else if (text == "burst-reloaded") {
      std::lock_guard lock(mutex);
      reloaded_at = at;
    } else if (text == "burst-done") {
      faults_done = minor_faults();
      std::lock_guard lock(mutex);
      done_at = at;
    }
  };
  std::vector<Step> steps;
  const bool completed =
      run_realtime_program({{"burst", burst_script(events, notifications), "", {}}}, on_signal, [](PageSignals&) {}, steps);
  // A page told to reload: the program judged it too far behind (its frames waiting beyond the budget)
  // and sent "reconcile" instead of further events; no rate is measured then.
  if (!completed && steps.back().result.find(R"("outcome":"reloaded")") != std::string::npos) {
    const auto page = boost::json::parse(steps.back().result).as_object();
    const double taken = page.at("reloadedAt").to_number<double>();
    std::lock_guard lock(mutex);
    // The rate at which the page took the events until it was told to reload.
    const double taken_span = first_written && reloaded_at ? millis(*reloaded_at - *first_written) : 0;
    const double taken_rate = taken_span > 0 ? taken / (taken_span / 1000.0) : 0;
    std::printf("burst of %zu events: the page fell behind and was told to reload after %.0f events in order "
                "(%.0f events/s until then); statuses seen by the page: %s; realtime links accepted: %zu\n",
                events, taken, taken_rate, boost::json::serialize(page.at("statuses")).c_str(), service.links());
    std::printf("summary reloaded=1 reloaded_at=%.0f rate_until_reload=%.0f links=%zu\n", taken, taken_rate,
                service.links());
    return 1;
  }
  // The page's channel was closed by the program: the bench's realtime task ended, as it does when
  // another realtime_start in the page replaces it (the burst then goes to that task's link and
  // channel), so no rate is measured then.
  if (!completed && steps.back().result.find(R"("outcome":"ended")") != std::string::npos) {
    const auto page = boost::json::parse(steps.back().result).as_object();
    std::printf("burst of %zu events: the page's event channel was closed by the program after %.0f events "
                "(%.0f frames on it since the start): its realtime task ended (another realtime_start in the page "
                "replaces it); statuses seen by the page: %s; realtime links accepted: %zu\n",
                events, page.at("endedAt").to_number<double>(), page.at("channelFrames").to_number<double>(),
                boost::json::serialize(page.at("statuses")).c_str(), service.links());
    std::printf("summary ended=1 ended_at=%.0f links=%zu\n", page.at("endedAt").to_number<double>(), service.links());
    return 1;
  }
  if (!completed) return 1;

  std::lock_guard lock(mutex);
  if (!first_written || !done_at) return 1;
  const auto page = boost::json::parse(steps.back().result).as_object();
  const double span = millis(*done_at - *first_written);
  const double rate = span > 0 ? static_cast<double>(events) / (span / 1000.0) : 0;
  const auto number = [&](const char* group, const char* key) {
    return page.at(group).as_object().at(key).to_number<double>();
  };
  const double deliveries = page.at("deliveries").to_number<double>();
  const bool ordered = page.at("ordered").as_bool() && page.at("count").to_number<double>() == static_cast<double>(events);
  std::printf("burst of %zu events: %.1f ms from the first frame written to the last callback: %.0f events/s; "
              "in order: %s; %.0f deliveries (%.1f events each)\n",
              events, span, rate, ordered ? "yes" : "NO", deliveries,
              deliveries > 0 ? static_cast<double>(events) / deliveries : 0.0);
  const double written_span = last_written ? millis(*last_written - *first_written) : 0;
  std::printf("in the page: the callbacks took %.1f ms in all (%.2f ms a delivery); JSON.parse of one ~256 KiB "
              "delivery text apart: median %.2f ms\n",
              page.at("callbackMs").to_number<double>(),
              deliveries > 0 ? page.at("callbackMs").to_number<double>() / deliveries : 0.0, number("parse", "median"));
  std::printf("minor page faults of this process during the burst: %.0f\n", faults_done - faults_ready);
  std::printf("the service wrote the burst in %.1f ms (%.0f events/s)\n", written_span,
              written_span > 0 ? static_cast<double>(events) / (written_span / 1000.0) : 0.0);
  std::printf("desktop_status round trip idle: median %.1f ms, max %.1f ms (%g calls); during the burst: median "
              "%.1f ms, p99 %.1f ms, max %.1f ms (%g calls)\n",
              number("idleStatus", "median"), number("idleStatus", "max"), number("idleStatus", "count"),
              number("busyStatus", "median"), number("busyStatus", "p99"), number("busyStatus", "max"),
              number("busyStatus", "count"));
  std::printf("animation frame gap idle: median %.1f ms, max %.1f ms; during the burst: median %.1f ms, max %.1f ms "
              "(%g frames)\n",
              number("idleFrames", "median"), number("idleFrames", "max"), number("busyFrames", "median"),
              number("busyFrames", "max"), number("busyFrames", "count"));
  std::printf("statuses seen by the page: %s; realtime links accepted: %zu\n",
              boost::json::serialize(page.at("statuses")).c_str(), service.links());
  std::printf("summary rate=%.0f span_ms=%.1f written_ms=%.1f ordered=%d events_per_delivery=%.1f status_busy_median=%.1f "
              "status_busy_max=%.1f status_idle_median=%.1f frame_busy_max=%.1f frame_idle_max=%.1f links=%zu\n",
              rate, span, written_span, ordered ? 1 : 0, deliveries > 0 ? static_cast<double>(events) / deliveries : 0.0,
              number("busyStatus", "median"), number("busyStatus", "max"), number("idleStatus", "median"),
              number("busyFrames", "max"), number("idleFrames", "max"), service.links());
  return ordered ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------------
// Conversation pane

std::string source_text(const std::string& relative) {
  std::ifstream in(std::string(KIVRA_SOURCE_DIR) + "/" + relative);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pane's page kit: the UI tests' pane installer (its exports made plain declarations, since a step is
// the body of a function) and the benchmark's page functions; `install` also installs the pane.
std::string pane_kit(bool install) {
  std::string support = source_text("tests/ui/support/thread-page.mjs");
  for (std::size_t at = 0; (at = support.find("\nexport ", at)) != std::string::npos;) support.erase(at + 1, 7);
  return std::string(kRealtimeKit) + support + "\n" + source_text("bench/pane_bench.js") + "\n" +
         (install ? "await installThreadPage();\n" : "");
}

// Runs the program with one page step and answers its result, or null after printing the failure.
std::optional<boost::json::object> run_pane_step(const char* name, const std::string& call) {
  std::vector<Step> steps = {{name, pane_kit(true) + call, "", {}}};
  const int status = kivra::test::run_program(steps);
  if (status != 0 || steps[0].result.find(R"("outcome":"ok")") == std::string::npos) {
    std::fprintf(stderr, "%s failed (exit %d): %s\n", name, status, steps[0].result.c_str());
    return std::nullopt;
  }
  return boost::json::parse(steps[0].result).as_object();
}

double field(const boost::json::object& object, const char* group, const char* key) {
  return object.at(group).as_object().at(key).to_number<double>();
}

int pane_open(std::size_t runs) {
  const char* const css = std::getenv("PANE_CSS");
  const std::string set_css = css != nullptr ? "globalThis.__paneCss = " + boost::json::serialize(boost::json::value(css)) + ";" : "";
  const auto page = run_pane_step("pane open", set_css + "return await paneOpen(" + std::to_string(runs) + ");");
  if (!page) return 1;
  if (css != nullptr) {
    std::printf("EXPERIMENT baseline median %.1f ms (n=%g), with the rule median %.1f ms (n=%g)\n", field(*page, "work", "median"),
                field(*page, "work", "count"), field(*page, "variant", "median"), field(*page, "variant", "count"));
  }
  std::printf("45-message page reply -> pane rendered and laid out, %g runs: median %.1f ms, p99 %.1f ms, max %.1f ms\n",
              field(*page, "work", "count"), field(*page, "work", "median"), field(*page, "work", "p99"),
              field(*page, "work", "max"));
  std::printf("reply -> start of the next animation frame (includes the wait for the frame): median %.1f ms, max %.1f ms\n",
              field(*page, "frame", "median"), field(*page, "frame", "max"));
  std::printf("of which script up to the finished render: median %.1f ms\n", field(*page, "script", "median"));
  std::printf("per opening, mean over the runs (ms): building the pane %.2f, into the document %.2f, read-full "
              "measurements (first style and layout) %.2f, scroll offsets %.2f; %.1f renders\n",
              field(*page, "parts", "build"), field(*page, "parts", "insert"), field(*page, "parts", "measure"),
              field(*page, "parts", "scroll"), field(*page, "parts", "renders"));
  std::printf("summary open_median=%.1f open_max=%.1f open_frame_median=%.1f\n", field(*page, "work", "median"),
              field(*page, "work", "max"), field(*page, "frame", "median"));
  return 0;
}

int pane_scroll(std::size_t messages) {
  const auto page = run_pane_step("pane scroll", "return await paneScroll(" + std::to_string(messages) + ");");
  if (!page) return 1;
  std::printf("scrolling back through %zu messages (%g older pages, %.0f ms): frame gap median %.1f ms, p99 %.1f ms, "
              "max %.1f ms, %g of %g frames over 50 ms\n",
              messages, page->at("pages").to_number<double>(), page->at("span").to_number<double>(),
              field(*page, "frames", "median"), field(*page, "frames", "p99"), field(*page, "frames", "max"),
              page->at("over50").to_number<double>(), field(*page, "frames", "count"));
  std::printf("summary scroll_frame_max=%.1f scroll_over50=%g\n", field(*page, "frames", "max"),
              page->at("over50").to_number<double>());
  return 0;
}

// One figure of a process's memory in MiB: its "Pss:" or "Anonymous:" line of smaps_rollup.
double rollup_mib(const std::filesystem::path& rollup_file, std::string_view key) {
  std::ifstream rollup(rollup_file);
  for (std::string row; std::getline(rollup, row);) {
    if (row.starts_with(key)) return std::strtod(row.c_str() + key.size(), nullptr) / 1024.0;
  }
  return 0;
}

// The web process's proportional set size (or another smaps_rollup figure) in MiB (the page lives
// there; the host is this process).
double web_process_pss(std::string_view key = "Pss:") {
  double kib = 0;
  for (const pid_t pid : kivra::test::web_processes()) {
    kib += rollup_mib(std::filesystem::path("/proc") / std::to_string(pid) / "smaps_rollup", key) * 1024.0;
  }
  return kib / 1024.0;
}

// The page waits 3 s after each kind of input, then the host and web process are measured: PSS, and
// the anonymous memory (heaps), which other programs sharing the libraries do not move. The invocations
// go 100 at a time; the large arguments are strings the host has to read and parse.
int memory_after_inputs() {
  struct Figure {
    double host = 0, web = 0, host_anon = 0, web_anon = 0;
  };
  const auto measure = [] {
    return Figure{rollup_mib("/proc/self/smaps_rollup", "Pss:"), web_process_pss(),
                  rollup_mib("/proc/self/smaps_rollup", "Anonymous:"), web_process_pss("Anonymous:")};
  };
  Figure idle, invoked, large;  // main thread only
  const std::string quiet = "await new Promise((r) => setTimeout(r, 3000)); return { outcome: 'ok' };";
  const std::string invocations =
      "const i = window.__KIVRA_INTERNALS__;"
      "for (let b = 0; b < 400; ++b) await Promise.all(Array.from({ length: 100 }, () => i.invoke('desktop_status')));" +
      quiet;
  const std::string arguments =
      "const i = window.__KIVRA_INTERNALS__;"
      "for (let k = 0; k < 10; ++k) await i.invoke('desktop_status', { padding: String(k).repeat(10 * 1024 * 1024) });" +
      quiet;
  std::vector<Step> steps = {
      {"quiet", quiet, "", {}},
      {"invocations", invocations, "", [&] { idle = measure(); }},
      {"large arguments", arguments, "", [&] { invoked = measure(); }},
      {"measure", "return { outcome: 'ok' };", "", [&] { large = measure(); }},
  };
  const int status = kivra::test::run_program(steps);
  for (const auto& step : steps) {
    if (status != 0 || step.result.find(R"("outcome":"ok")") == std::string::npos) {
      std::fprintf(stderr, "memory run failed (exit %d): %s: %s\n", status, step.name.c_str(), step.result.c_str());
      return 1;
    }
  }
  const auto ratio = [](double after, double before) { return before > 0 ? after / before : 0.0; };
  std::printf("PSS idle: host %.1f MiB, web process %.1f MiB\n", idle.host, idle.web);
  std::printf("after 40000 invocations: host %.1f MiB (%.2fx idle), web process %.1f MiB (%.2fx)\n", invoked.host,
              ratio(invoked.host, idle.host), invoked.web, ratio(invoked.web, idle.web));
  std::printf("after 10 arguments of 10 MiB: host %.1f MiB (%.2fx idle), web process %.1f MiB (%.2fx)\n", large.host,
              ratio(large.host, idle.host), large.web, ratio(large.web, idle.web));
  std::printf("anonymous memory idle: host %.1f MiB, web process %.1f MiB; after the invocations: host %.1f MiB "
              "(%.2fx), web %.1f MiB; after the large arguments: host %.1f MiB (%.2fx), web %.1f MiB\n",
              idle.host_anon, idle.web_anon, invoked.host_anon, ratio(invoked.host_anon, idle.host_anon), invoked.web_anon,
              large.host_anon, ratio(large.host_anon, idle.host_anon), large.web_anon);
  std::printf("summary host_anon_invoked_ratio=%.2f host_anon_large_ratio=%.2f host_idle=%.1f host_invoked=%.1f host_large=%.1f host_invoked_ratio=%.2f host_large_ratio=%.2f "
              "web_idle=%.1f web_invoked=%.1f web_large=%.1f tree_invoked_ratio=%.2f tree_large_ratio=%.2f\n",
              ratio(invoked.host_anon, idle.host_anon), ratio(large.host_anon, idle.host_anon), idle.host, invoked.host, large.host, ratio(invoked.host, idle.host), ratio(large.host, idle.host), idle.web,
              invoked.web, large.web, ratio(invoked.host + invoked.web, idle.host + idle.web),
              ratio(large.host + large.web, idle.host + idle.web));
  return 0;
}

// A new message of the open chat as the service sends it over the realtime socket.
std::string pane_event_text(std::size_t sequence) {
  return R"({"type":"message.created","chat_id":"bench-burst","message_id":"m)" + std::to_string(sequence) +
         R"(","sequence":)" + std::to_string(sequence) +
         R"(,"sender_user_id":"bench-peer","body":"Burst message )" + std::to_string(sequence) +
         R"(","created_at":"2030-01-02T08:00:00Z"})";
}

// The memory figure is the web process's PSS after the page has been idle for a while (WebKitGTK offers no
// way to force a collection from outside); the page drops a large temporary allocation first, which
// makes the collector run.
int pane_burst(std::size_t events) {
  RealtimeService service;
  std::vector<std::string> texts;
  for (std::size_t k = 1; k <= events; ++k) texts.push_back(pane_event_text(240 + k));
  double before = 0, after = 0;  // main thread only
  const char* const settle =
      "for (let k = 0; k < 64; ++k) new Array(262144).fill(k); await sleep(4000); return { outcome: 'ok' };";
  std::vector<Step> extra = {
      {"prepare", pane_kit(true) + "const s = await i.invoke('desktop_status'); return await paneBurstPrepare(s.realm);", "", {}},
      {"settle", std::string(kRealtimeKit) + settle, "", {}},
      {"burst", pane_kit(false) + "return await paneBurstRun(" + std::to_string(events) + ", post);", "",
       [&] { before = web_process_pss(); }},
      {"settle again", std::string(kRealtimeKit) + settle, "", {}},
      {"measure", "return { outcome: 'ok' };", "", [&] { after = web_process_pss(); }},
  };
  auto on_signal = [&](const std::string& text, Clock::time_point) {
    if (text != "burst-ready") return;
    if (const auto peer = service.peer()) peer->send_texts(std::move(texts), [](Clock::time_point) {});
  };
  std::vector<Step> steps;
  if (!run_realtime_program(std::move(extra), on_signal, [](PageSignals&) {}, steps, false)) return 1;
  const auto burst = boost::json::parse(steps[3].result).as_object();
  const bool ordered = burst.at("ordered").as_bool();
  std::printf("%zu new messages into the open chat: newest drawn after %.0f ms in %g renders, every render in order: %s\n",
              events, burst.at("span").to_number<double>(), burst.at("renders").to_number<double>(), ordered ? "yes" : "NO");
  std::printf("animation frame gap during the burst: median %.1f ms, max %.1f ms, %g of %g frames over 50 ms\n",
              field(burst, "frames", "median"), field(burst, "frames", "max"), burst.at("over50").to_number<double>(),
              field(burst, "frames", "count"));
  std::printf("web process PSS after 4 s idle: %.1f MiB before, %.1f MiB after (%+.1f MiB)\n", before, after, after - before);
  std::printf("summary burst_frame_max=%.1f burst_over50=%g memory_delta_mib=%.1f ordered=%d\n", field(burst, "frames", "max"),
              burst.at("over50").to_number<double>(), after - before, ordered ? 1 : 0);
  return ordered ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------------
// A large reply

// A long conversation list as the service might send it, of about `mib` MiB: Russian names and message
// previews, the keys of each entry in the service's own (unsorted) order.
std::string large_conversation_list(std::size_t mib) {
  static const char* const kNames[] = {"Анна Смирнова", "Борис Кузнецов", "Вера Попова", "Глеб Васильев",
                                       "Дарья Петрова", "Егор Соколов", "Жанна Михайлова", "Захар Новиков"};
  const std::string preview =
      "Привет! Посмотри, пожалуйста, документы к завтрашней встрече, там есть вопросы по срокам и по бюджету. "
      "Если будет время, давай созвонимся вечером и обсудим всё спокойно, без спешки. Заранее спасибо!";
  std::string text = R"({"items":[)";
  const std::size_t target = mib << 20;
  for (std::size_t k = 0; text.size() < target; ++k) {
    if (k > 0) text += ',';
    const std::string n = std::to_string(k);
    text += R"({"id":"c)" + n + R"(","title":")" + kNames[k % 8] + " " + n + R"(","kind":"direct","unread_count":)" +
            std::to_string(k % 17) + R"(,"last_message":{"id":"m)" + n + R"(","body":")" + preview +
            R"(","sender_user_id":"u)" + std::to_string(k % 97) +
            R"(","created_at":"2030-01-02T08:00:00Z"},"updated_at":"2030-01-02T08:00:00Z","muted":false,"pinned":)" +
            (k % 50 == 0 ? "true" : "false") + "}";
  }
  text += R"(],"next_cursor":null})";
  return text;
}

// The service of the large-reply figures, in a child process so that its own copy of the body never
// counts in the program's memory. Forked before this process starts any thread; answers sign-in with
// made-up tokens and a GET whose target starts with `target` with the body `make_body` made. Writes the
// authority's certificate to `ca_file` and the origin and the body's size, one line each, to
// `origin_out`; serves until the parent goes away.
pid_t start_body_service(const std::filesystem::path& ca_file, const std::function<std::string()>& make_body,
                         std::string_view target, int origin_out) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const std::string list = make_body();
  kivra::test::FakeRealtimeServer::Options options;
  options.http = [&list, target](const kivra::test::HttpExchange& request) {
    kivra::test::HttpAnswer answer;
    if (request.method == "POST" && request.target == "/v1/auth/login") {
      answer.status = 200;
      answer.json_body = R"({"access_token":")" + made_up_token("access") + R"(","refresh_token":")" +
                         made_up_token("refresh") + R"("})";
    } else if (request.method == "GET" && request.target.starts_with(target)) {
      answer.status = 200;
      answer.json_body = list;
    }
    return answer;
  };
  kivra::test::FakeRealtimeServer server(options);
  std::ofstream(ca_file) << kivra::test::shared_test_pki().ca.certificate_pem;
  const std::string line = server.origin() + "\n" + std::to_string(list.size()) + "\n";
  if (::write(origin_out, line.data(), line.size()) < 0) ::_exit(1);
  ::close(origin_out);
  for (;;) ::pause();
}

pid_t start_list_service(const std::filesystem::path& ca_file, std::size_t mib, int origin_out) {
  return start_body_service(ca_file, [mib] { return large_conversation_list(mib); }, "/v1/chats", origin_out);
}

// Samples this process's PSS every 20 ms from its own thread and keeps the highest value since the last
// reset, with the heap in use (malloc) at that moment.
class PssSampler {
 public:
  PssSampler() : thread_([this](std::stop_token stop) { run(stop); }) {}

  static double now_mib() { return rollup_mib("/proc/self/smaps_rollup", "Pss:"); }
  // Heap in use through malloc (all arenas and mapped blocks), MiB.
  static double heap_in_use_mib() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
  }
  void reset() {
    std::lock_guard lock(mutex_);
    peak_ = 0;
    peak_heap_ = 0;
  }
  std::pair<double, double> peak() const {
    std::lock_guard lock(mutex_);
    return {peak_, peak_heap_};
  }

 private:
  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const double pss = now_mib();
      {
        std::lock_guard lock(mutex_);
        if (pss > peak_) {
          peak_ = pss;
          peak_heap_ = heap_in_use_mib();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  mutable std::mutex mutex_;  // guards peak_ and peak_heap_ (owner: this sampler)
  double peak_ = 0;
  double peak_heap_ = 0;
  std::jthread thread_;
};

// The load averages of the machine (1, 5 and 15 minutes).
std::string load_now() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The page asks for the list `count` times at once, checks every reply, then waits 8 s before the
// step ends.
std::string large_reply_script(std::size_t count) {
  return std::string(kRealtimeKit) + "const N = " + std::to_string(count) + R"JS(;
const replies = await Promise.all(Array.from({ length: N }, () =>
  i.invoke('gateway_request', { request: { operation: 'conversations_list', query: { limit: 100 } } })
    .catch((error) => ({ error }))));
const failures = replies.filter((r) => r.error !== undefined).map((r) => r.error);
const counts = replies.map((r) => (r.status === 200 && Array.isArray(r.body.items)) ? r.body.items.length : -1);
const sorted = failures.length === 0 &&
  replies.every((r) => Object.keys(r.body.items[0]).join() === Object.keys(r.body.items[0]).sort().join());
const ok = counts.every((c) => c > 0) && sorted;
replies.length = 0;
post('resolved');
await sleep(8000);
return { outcome: ok ? 'ok' : 'bad', counts, failures };
)JS";
}

// The program's memory around one step of a memory benchmark: PSS and malloc's heap in use before it,
// at its peak (sampled) and when it ends.
struct MemoryFigure {
  double idle = 0, peak = 0, peak_heap = 0, after = 0, heap_idle = 0, heap_after = 0;

  void start(PssSampler& sampler) {
    idle = PssSampler::now_mib();
    heap_idle = PssSampler::heap_in_use_mib();
    sampler.reset();
  }
  void finish(PssSampler& sampler) {
    std::tie(peak, peak_heap) = sampler.peak();
    after = PssSampler::now_mib();
    heap_after = PssSampler::heap_in_use_mib();
  }
  // One line, against the idle program before the first step (a step's leftovers still held when the
  // next one starts would otherwise hide in that step's own idle figure).
  void report(const char* name, double program_idle, double body_mib) const {
    const double added = peak - program_idle;
    std::printf("%s: program PSS before %.1f MiB, peak %.1f MiB (+%.1f MiB over idle = %.2fx the body; malloc heap in "
                "use then %.1f MiB, before %.1f), 8 s after %.1f MiB (%.2fx idle; malloc heap in use %.1f MiB)\n",
                name, idle, peak, added, added / body_mib, peak_heap, heap_idle, after, after / program_idle,
                heap_after);
  }
};

// Reads what a body service announces on `read_end` (its origin, a newline, the body's size in bytes),
// points the program at it with the test CA in `ca_file`, and gives the body's size in MiB (0 when the
// service announced nothing).
double take_service_announcement(int read_end, const std::filesystem::path& ca_file) {
  std::string announced;
  char chunk[256];
  for (ssize_t n; (n = ::read(read_end, chunk, sizeof chunk)) > 0;) announced.append(chunk, static_cast<std::size_t>(n));
  ::close(read_end);
  const auto newline = announced.find('\n');
  if (newline == std::string::npos) return 0;
  const std::string origin = announced.substr(0, newline);
  setenv("MSG_KIVRA_GATEWAY_ORIGIN", origin.c_str(), 1);
  setenv("MSG_KIVRA_GATEWAY_CA_FILE", ca_file.c_str(), 1);
  return std::strtod(announced.c_str() + newline + 1, nullptr) / (1024.0 * 1024.0);
}

int large_reply(std::size_t mib) {
  kivra::test::TempDir temp;
  const auto ca_file = temp.path() / "gateway-ca.pem";
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return 1;
  const pid_t service = start_list_service(ca_file, mib, pipe_ends[1]);
  ::close(pipe_ends[1]);
  const double body_mib = take_service_announcement(pipe_ends[0], ca_file);
  if (service < 0 || body_mib <= 0) return 1;

  const std::string load_before = load_now();
  PssSampler sampler;
  using Figure = MemoryFigure;
  Figure one, four;  // main thread only
  Clock::time_point resolved_one, resolved_four;
  const auto start = [&sampler](Figure& figure) { figure.start(sampler); };
  const auto finish = [&sampler](Figure& figure) { figure.finish(sampler); };
  const std::string quiet = std::string(kRealtimeKit) + "await sleep(3000); return { outcome: 'ok' };";
  std::vector<Step> extra = {
      {"quiet", quiet, "", {}},
      {"one", large_reply_script(1), "", [&] { start(one); }},
      {"four", large_reply_script(4), "", [&] { finish(one); start(four); }},
      {"measure", "return { outcome: 'ok' };", "", [&] { finish(four); }},
  };
  int resolved = 0;
  const auto on_signal = [&](const std::string& text, Clock::time_point at) {
    if (text != "resolved") return;
    (++resolved == 1 ? resolved_one : resolved_four) = at;
  };
  std::vector<Step> steps;
  const bool ran = run_realtime_program(std::move(extra), on_signal, [](PageSignals&) {}, steps, false);
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  if (!ran) return 1;
  // Both figures against the idle program before the first reply: a reply's leftovers still held
  // when the next step starts would otherwise hide in that step's own idle figure.
  const double idle = one.idle;
  const auto report = [body_mib, idle](const char* name, const Figure& f) { f.report(name, idle, body_mib); };
  std::printf("body %.1f MiB (load before %s, after %s)\n", body_mib, load_before.c_str(), load_now().c_str());
  report("one reply", one);
  report("four at once", four);
  std::printf("summary body_mib=%.1f one_peak_x_body=%.2f one_after_x_idle=%.2f four_peak_x_body=%.2f "
              "four_after_x_idle=%.2f\n",
              body_mib, (one.peak - idle) / body_mib, one.after / idle, (four.peak - idle) / body_mib, four.after / idle);
  return 0;
}

// A PDF of 25 MiB that does not compress.
std::string attachment_bytes() {
  std::string bytes(std::size_t{25} << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
  bytes.replace(0, 9, "%PDF-1.7\n");
  return bytes;
}

// The page runs `count` of `call` one after another, checks each answer, then waits 8 s before the step
// ends.
std::string attachment_series_script(std::size_t count, std::string_view call, std::string_view check) {
  return std::string(kRealtimeKit) + "const N = " + std::to_string(count) + ";\nconst call = () => " + std::string(call) +
         ";\nconst check = (r) => " + std::string(check) + R"JS(;
let ok = true;
const failures = [];
for (let k = 0; k < N; ++k) {
  const r = await call().catch((error) => ({ error }));
  if (r.error !== undefined) failures.push(r.error);
  ok = ok && r.error === undefined && check(r);
}
post('resolved');
await sleep(8000);
return { outcome: ok ? 'ok' : 'bad', failures };
)JS";
}

int binary_memory(std::size_t count) {
  kivra::test::TempDir temp;
  const auto ca_file = temp.path() / "gateway-ca.pem";
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return 1;
  const pid_t service = start_body_service(ca_file, attachment_bytes, "/v1/media/assets/ast_1/binary", pipe_ends[1]);
  ::close(pipe_ends[1]);
  const double body_mib = take_service_announcement(pipe_ends[0], ca_file);
  if (service < 0 || body_mib <= 0) return 1;

  const std::string load_before = load_now();
  PssSampler sampler;
  using Figure = MemoryFigure;
  Figure fetches, saves;  // main thread only
  const auto start = [&sampler](Figure& figure) { figure.start(sampler); };
  const auto finish = [&sampler](Figure& figure) { figure.finish(sampler); };
  const std::string attachment = R"({ asset_id: 'ast_1', conversation_id: 'chat_1', filename: 'report.pdf' })";
  const std::string fetch =
      "i.invoke('gateway_request', { request: { operation: 'media_fetch', params: { asset_id: 'ast_1' }, "
      "query: { conversation_id: 'chat_1', purpose: 'message_attachment' } } })";
  const std::string fetched = "r.status === 200 && r.body.bytes_base64.length === " +
                              std::to_string(kivra::base64_standard_length(std::size_t{25} << 20));
  const std::string save = "i.invoke('save_attachment', { attachment: " + attachment + " })";
  const std::string saved = "typeof r.save_id === 'string' && r.filename.endsWith('.pdf')";
  const std::string quiet = std::string(kRealtimeKit) + "await sleep(3000); return { outcome: 'ok' };";
  std::vector<Step> extra = {
      {"quiet", quiet, "", {}},
      {"fetches", attachment_series_script(count, fetch, fetched), "", [&] { start(fetches); }},
      {"saves", attachment_series_script(count, save, saved), "", [&] { finish(fetches); start(saves); }},
      {"measure", "return { outcome: 'ok' };", "", [&] { finish(saves); }},
  };
  std::vector<Step> steps;
  const bool ran = run_realtime_program(std::move(extra), [](const std::string&, Clock::time_point) {},
                                        [](PageSignals&) {}, steps, false);
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  if (!ran) return 1;
  const double idle = fetches.idle;
  const auto report = [body_mib, idle](const char* name, const Figure& f) { f.report(name, idle, body_mib); };
  std::printf("attachment %.1f MiB, %zu of each (load before %s, after %s)\n", body_mib, count, load_before.c_str(),
              load_now().c_str());
  report("fetches to the page", fetches);
  report("saves", saves);
  std::printf("summary body_mib=%.1f fetch_peak_x_body=%.2f fetch_after_x_idle=%.2f save_peak_x_body=%.2f "
              "save_after_x_idle=%.2f\n",
              body_mib, (fetches.peak - idle) / body_mib, fetches.after / idle, (saves.peak - idle) / body_mib,
              saves.after / idle);
  return 0;
}

// Steady small traffic: `rounds` rounds of one bearer gateway_request with a small reply (profile_get)
// followed by one realtime event, each delivered to the page before the next round starts. Prints this
// process's minor page faults over the rounds, and its PSS after 3 s of quiet before and after them.
int small_traffic(std::size_t rounds) {
  RealtimeService service;
  std::uint64_t sequence = 0;  // main thread only
  double faults_before = 0, faults_after = 0, pss_before = 0, pss_after = 0;
  const auto on_signal = [&](const std::string& text, Clock::time_point) {
    if (text != "event") return;
    if (const auto peer = service.peer()) peer->send_text(event_text("bench-traffic", ++sequence));
  };
  const std::string quiet = std::string(kRealtimeKit) + "await sleep(3000); return { outcome: 'ok' };";
  const std::string traffic = std::string(kRealtimeKit) + "const N = " + std::to_string(rounds) + R"JS(;
const bench = window.__bench;
let arrived = null;
bench.onEvent = () => { if (arrived) { const a = arrived; arrived = null; a(); } };
for (let k = 1; k <= N; ++k) {
  const r = await i.invoke('gateway_request', { request: { operation: 'profile_get' } });
  if (r.status !== 200) return { outcome: 'status ' + r.status, k };
  const event = new Promise((resolve) => { arrived = resolve; });
  post('event');
  if (await within(event, 20000) !== 'ok') return { outcome: 'no event', k };
}
return { outcome: 'ok' };
)JS";
  std::vector<Step> extra = {
      {"quiet", quiet, "", {}},
      {"traffic", traffic, "", [&] { pss_before = rollup_mib("/proc/self/smaps_rollup", "Pss:"); faults_before = minor_faults(); }},
      {"quiet after", quiet, "", [&] { faults_after = minor_faults(); }},
      {"measure", "return { outcome: 'ok' };", "", [&] { pss_after = rollup_mib("/proc/self/smaps_rollup", "Pss:"); }},
  };
  std::vector<Step> steps;
  const std::string load_before = load_now();
  if (!run_realtime_program(std::move(extra), on_signal, [](PageSignals&) {}, steps)) return 1;
  const double faults = faults_after - faults_before;
  std::printf("%zu rounds of a small bearer request and one realtime event (load before %s, after %s)\n", rounds,
              load_before.c_str(), load_now().c_str());
  std::printf("minor page faults over the rounds: %.0f (%.1f per round)\n", faults, faults / static_cast<double>(rounds));
  std::printf("PSS of this process after 3 s quiet: %.1f MiB before the rounds, %.1f MiB after (%+.1f)\n", pss_before,
              pss_after, pss_after - pss_before);
  std::printf("summary faults_per_round=%.1f pss_before=%.1f pss_after=%.1f\n", faults / static_cast<double>(rounds),
              pss_before, pss_after);
  return 0;
}

std::size_t count_argument(int argc, char** argv, std::size_t fallback) {
  if (argc <= 2) return fallback;
  const long value = std::strtol(argv[2], nullptr, 10);
  return value > 0 ? static_cast<std::size_t>(value) : fallback;
}

// Signs in to the gateway the environment names (MSG_KIVRA_GATEWAY_ORIGIN and its CA file), through the
// page's gateway_request as the sign-in form sends it with "remember me" ticked, then closes the window:
// the next start in the same data folder, against the same keyring, restores that session.
int remember_session(const char* identifier, const char* password) {
  const std::string script =
      "const reply = await window.__KIVRA_INTERNALS__.invoke('gateway_request', { request: { operation: 'login', "
      "body: { identifier: " + boost::json::serialize(boost::json::value(identifier)) +
      ", password: " + boost::json::serialize(boost::json::value(password)) +
      " }, remember: true } });"
      "const status = await window.__KIVRA_INTERNALS__.invoke('desktop_status');"
      "return { status: reply.status, persistence: status && status.session && status.session.persistence };";
  std::vector<Step> steps = {{"sign in", script, "", {}}};
  const int status = kivra::test::run_program(steps);
  if (status != 0 || steps[0].result.find(R"("status":200)") == std::string::npos ||
      steps[0].result.find(R"("persistence":"persistent")") == std::string::npos) {
    std::fprintf(stderr, "remember-session failed (exit %d): %s\n", status, steps[0].result.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const std::string mode = argc > 1 ? argv[1] : "roundtrip";
  if (mode == "startup") return startup(started);
  if (mode == "realtime-latency") return realtime_latency(count_argument(argc, argv, 400));
  if (mode == "realtime-burst") return realtime_burst(count_argument(argc, argv, 100000), false);
  if (mode == "realtime-burst-notify") return realtime_burst(count_argument(argc, argv, 100000), true);
  if (mode == "delivery-cost") return delivery_cost(count_argument(argc, argv, 60));
  if (mode == "pane-open") return pane_open(count_argument(argc, argv, 40));
  if (mode == "pane-scroll") return pane_scroll(count_argument(argc, argv, 300));
  if (mode == "memory") return memory_after_inputs();
  if (mode == "pane-burst") return pane_burst(count_argument(argc, argv, 1000));
  if (mode == "large-reply") return large_reply(count_argument(argc, argv, 54));
  if (mode == "binary-memory") return binary_memory(count_argument(argc, argv, 3));
  if (mode == "remember-session" && argc == 4) return remember_session(argv[2], argv[3]);
  if (mode == "small-traffic") return small_traffic(count_argument(argc, argv, 500));
  return roundtrip();
}
