// A long run of the whole program in its real window, the way a user reads a long conversation: signed in
// to the seeded development gateway in this process, the chat of 300 messages opened, then scrolled
// back to its first message with the mouse wheel (xdotool, through the X server) and "load older", and
// brought back to its newest message, over and over until the time is up, the window maximized and
// restored in turn. It counts the deaths of the
// page's web process (the web view's own signal) and, for each, how long the window took to show the
// signed-in page again; a window that shows nothing after 30 s is closed and the program started again,
// counted as a restart.
//
//   web_process_soak [seconds] [kill-every]
//                                  (default 1200 s; run through bench/web_process_soak.sh). With
//                                  kill-every, the web process is also killed that many seconds after each
//                                  start of the page, as the kernel's out-of-memory killer would end it,
//                                  to time how long the page takes to come back.
//
// The program runs with whatever rendering mode the machine and the program choose: nothing here sets
// WebKit's environment.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dev_gateway/gateway.h"
#include "program/desktop_program.h"
#include "support/fakes/temp_dir.h"
#include "support/program/conversation_journey.h"
#include "support/program/desktop_journey.h"
#include "support/program/web_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivra::platform::NativeWindow;
using kivra::platform::WindowOp;
using kivra::platform::linux_host::GtkHost;

// This process's proportional set size in MiB (the program runs in it; its web process is apart).
double own_pss_mib() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string row; std::getline(rollup, row);) {
    if (row.starts_with("Pss:")) return std::strtod(row.c_str() + 4, nullptr) / 1024.0;
  }
  return 0;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Page functions of the soak, added to the journey kit's.
constexpr const char* kSoakKit = R"JS(
const workspaceShown = () => Boolean(document.querySelector('[data-testid="desktop-workspace"]'));
const scroller = () => thread();
const olderButton = () => [...(thread()?.querySelectorAll('button') ?? [])].find((node) =>
  node.getAttribute('aria-label') === t('loadOlder'));
)JS";

// Signs in unless the session is still there, opens the long chat, goes to its newest message and
// answers the centre of the conversation for the wheel.
std::string prepare_script(const kivra::dev_gateway::SeedSummary& seed) {
  return std::string(kivra::test::kPageKit) + kivra::test::kPaneKit + kSoakKit + "const chat = " +
         kivra::test::js(seed.direct_chat_id) + ";\n" +
         "if (!workspaceShown()) await signIn(" + kivra::test::js(seed.demo.email) + ", " +
         kivra::test::js(seed.demo.password) + R"JS();
await openChat(chat);
const node = scroller();
node.scrollTop = node.scrollHeight;
await drawn();
const box = node.getBoundingClientRect();
return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
)JS";
}

// Pages back to the first message: the wheel (xdotool, started by native code) scrolls, the script
// scrolls too where the wheel has not moved the view for a while and presses "load older" at the top.
// Answers how many older pages it loaded.
std::string page_back_script() {
  return std::string(kivra::test::kPageKit) + kivra::test::kPaneKit + kSoakKit + R"JS(
let pages = 0;
let last = scroller().scrollTop, still = 0;
for (const end = Date.now() + 60000; Date.now() < end; await drawn()) {
  const node = scroller();
  if (!node) throw new Error('the conversation is gone');
  if (node.scrollTop === last) still += 1; else still = 0;
  last = node.scrollTop;
  if (still > 3) node.scrollTop = Math.max(0, node.scrollTop - 240);
  if (node.scrollTop > 40) continue;
  const older = olderButton();
  if (!older) break;
  if (!older.disabled) { older.click(); pages += 1; }
}
return pages;
)JS";
}

class Soak {
 public:
  Soak(GtkHost& host, std::shared_ptr<NativeWindow> window, const kivra::dev_gateway::SeedSummary& seed,
       Clock::time_point end, long kill_every)
      : host_(host), window_(std::move(window)), seed_(seed), end_(end), kill_every_(kill_every) {}
  ~Soak() {
    if (kill_timer_ != 0) g_source_remove(kill_timer_);
  }

  void start(WebKitWebView* view) {
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                                                    gpointer data) {
                       static_cast<Soak*>(data)->on_death(reason);
                     }),
                     this);
    wait_for_page(Clock::now() + std::chrono::seconds(120));
    schedule_kill();
  }

  int deaths = 0;
  int cycles = 0;
  int pages = 0;
  std::vector<double> recoveries;  // seconds from a death to the signed-in page
  bool gave_up = false;            // the window was closed because the page never came back
  bool finished = false;           // the time ran out

 private:
  void on_death(WebKitWebProcessTerminationReason reason) {
    ++deaths;
    died_at_ = Clock::now();
    std::printf("  web process ended (%s) after %.0f s\n",
                reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                     : "terminated",
                seconds_since(started_));
    std::fflush(stdout);
  }

  void close() { window_->apply(WindowOp::close, [](bool) {}); }

  void schedule_kill() {
    if (kill_every_ <= 0) return;
    kill_timer_ = g_timeout_add_seconds(static_cast<guint>(kill_every_), [](gpointer data) -> gboolean {
      auto* self = static_cast<Soak*>(data);
      self->kill_timer_ = 0;
      std::printf("  killing the web process after %.0f s\n", seconds_since(self->started_));
      kivra::test::kill_web_processes();
      return G_SOURCE_REMOVE;
    }, this);
  }

  void later(guint ms, void (Soak::*next)()) {
    struct Call {
      Soak* soak;
      void (Soak::*next)();
    };
    g_timeout_add(ms, [](gpointer data) -> gboolean {
      const std::unique_ptr<Call> call(static_cast<Call*>(data));
      (call->soak->*call->next)();
      return G_SOURCE_REMOVE;
    }, new Call{this, next});
  }

  void wait_for_page(Clock::time_point deadline) {
    host_.run_page_script(
        "return typeof window.__KIVRA_INTERNALS__ === 'object' && document.readyState === 'complete';",
        [this, deadline](const std::string& ready) {
          if (ready == "true") return prepare();
          if (Clock::now() > deadline) {
            gave_up = true;
            return close();
          }
          later(100, &Soak::retry_wait);
          wait_deadline_ = deadline;
        });
  }
  void retry_wait() { wait_for_page(wait_deadline_); }

  void prepare() {
    if (Clock::now() >= end_) {
      finished = true;
      return close();
    }
    // Every other cycle starts maximized: the window's size changes as a user's would.
    window_->apply(cycles % 2 == 0 ? WindowOp::maximize : WindowOp::unmaximize, [](bool) {});
    const int deaths_before = deaths;
    host_.run_page_script(prepare_script(seed_), [this, deaths_before](const std::string& point) {
      if (deaths != deaths_before || point.starts_with("exception")) return after_failure(point);
      kivra::test::pointer_in_window(point, "click --repeat 120 --delay 40 4");
      page_back();
    });
  }

  void page_back() {
    const int deaths_before = deaths;
    host_.run_page_script(page_back_script(), [this, deaths_before](const std::string& loaded) {
      if (deaths != deaths_before || loaded.starts_with("exception")) return after_failure(loaded);
      ++cycles;
      pages += std::atoi(loaded.c_str());
      prepare();
    });
  }

  // A step failed: after a death the page is waited for (30 s); a failure without a death ends the run.
  // The death's signal may come just after the step's failure: it is given a second.
  void after_failure(const std::string& what) {
    failure_ = what;
    later(1000, &Soak::judge_failure);
  }
  void judge_failure() {
    if (deaths == 0 || seconds_since(died_at_) > 30) {
      std::printf("  step failed without a death of the web process: %s\n", failure_.c_str());
      gave_up = true;
      return close();
    }
    poll_back();
  }

  void poll_back() {
    if (seconds_since(died_at_) > 30) {
      std::printf("  the page did not come back within 30 s: the program is started again\n");
      gave_up = true;
      return close();
    }
    host_.run_page_script(std::string(kivra::test::kPageKit) + kSoakKit + "return workspaceShown();",
                          [this](const std::string& shown) {
                            if (shown == "true") {
                              recoveries.push_back(seconds_since(died_at_));
                              std::printf("  the signed-in page was back after %.1f s (the program's PSS %.1f MiB)\n",
                                          recoveries.back(), own_pss_mib());
                              schedule_kill();
                              return prepare();
                            }
                            later(100, &Soak::poll_back);
                          });
  }

  GtkHost& host_;
  std::shared_ptr<NativeWindow> window_;
  const kivra::dev_gateway::SeedSummary& seed_;
  const Clock::time_point end_;
  const long kill_every_;
  guint kill_timer_ = 0;
  const Clock::time_point started_ = Clock::now();
  Clock::time_point died_at_{};
  Clock::time_point wait_deadline_{};
  std::string failure_;
};

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1200;
  const long kill_every = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
  kivra::test::TempDir home;
  kivra::dev_gateway::DevGateway gateway;
  kivra::test::prepare_user(home.path(), gateway.origin());
  const auto started = Clock::now();
  const auto end = started + std::chrono::seconds(seconds);
  int deaths = 0, restarts = 0, cycles = 0, pages = 0;
  std::vector<double> recoveries;
  std::printf("soak: %ld s of paging the %zu-message chat back and forth\n", seconds, gateway.seed().direct_messages);
  std::fflush(stdout);
  while (Clock::now() < end) {
    std::unique_ptr<Soak> soak;
    kivra::program::ProgramHooks hooks;
    hooks.after_setup = [&](GtkHost& host, const std::shared_ptr<NativeWindow>& window) {
      soak = std::make_unique<Soak>(host, window, gateway.seed(), end, kill_every);
      soak->start(kivra::test::find_main_web_view());
    };
    const int status = kivra::program::run_desktop_program(hooks);
    if (!soak) {
      std::printf("the program did not start (exit %d)\n", status);
      return 1;
    }
    deaths += soak->deaths;
    cycles += soak->cycles;
    pages += soak->pages;
    recoveries.insert(recoveries.end(), soak->recoveries.begin(), soak->recoveries.end());
    if (soak->finished) break;
    if (soak->gave_up) ++restarts;
  }
  double longest = 0;
  for (double value : recoveries) longest = std::max(longest, value);
  std::printf("%.0f s: %d paging cycles (%d older pages), %d web process deaths, %zu recovered by the program "
              "(longest %.1f s), %d program restarts\n",
              seconds_since(started), cycles, pages, deaths, recoveries.size(), longest, restarts);
  std::printf("summary seconds=%.0f cycles=%d deaths=%d recovered=%zu recovery_max=%.1f restarts=%d\n",
              seconds_since(started), cycles, deaths, recoveries.size(), longest, restarts);
  return 0;
}
