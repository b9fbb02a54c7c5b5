// Whole-program figures measured inside the real program (run through bench/whole_program.sh):
//   window_bench roundtrip  - page -> native -> page round trip of desktop_status against a command the
//                             host refuses at once (the bridge's own floor), 1000 sequential calls each
//   window_bench startup    - time from the start of the process to the page's first desktop_status reply
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "platform/linux/desktop_program.h"
#include "support/page_driver.h"

namespace {

using kivra::testing::PageDriver;
using kivra::testing::Step;

// 100 batches of 10 sequential calls; the page's clock is coarse (1 ms), so batches are timed and each
// call's time is the batch time / 10. Answers the per-call times in milliseconds.
std::string timing_script(const std::string& call) {
  return "const i = window.__KIVRA_INTERNALS__; const call = async () => { try { await " + call +
         "; } catch (e) {} };"
         "for (let w = 0; w < 50; ++w) await call();"
         "const times = [];"
         "for (let b = 0; b < 100; ++b) { const t = performance.now(); for (let k = 0; k < 10; ++k) await call();"
         "  times.push((performance.now() - t) / 10); }"
         "return times;";
}

double median_of(const std::string& json) {
  std::vector<double> values;
  const auto parsed = boost::json::parse(json);
  for (const auto& v : parsed.as_array()) values.push_back(v.to_number<double>());
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

int roundtrip() {
  std::vector<Step> steps = {
      {"status", timing_script("i.invoke('desktop_status')"), "", {}},
      {"refused", timing_script("i.invoke('not_a_command')"), "", {}},
  };
  std::unique_ptr<PageDriver> driver;
  kivra::platform::linux_host::ProgramHooks hooks;
  hooks.after_setup = [&](auto& host, const auto& window) {
    driver = std::make_unique<PageDriver>(host, window, steps);
    driver->start();
  };
  if (kivra::platform::linux_host::run_desktop_program(hooks) != 0) return 1;
  const double status = median_of(steps[0].result);
  const double refused = median_of(steps[1].result);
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
  std::unique_ptr<PageDriver> driver;
  kivra::platform::linux_host::ProgramHooks hooks;
  hooks.after_setup = [&](auto& host, const auto& window) {
    steps.push_back({"mark", "return 0;", "", [&] { answered = std::chrono::steady_clock::now(); }});
    driver = std::make_unique<PageDriver>(host, window, steps);
    driver->start();
  };
  if (kivra::platform::linux_host::run_desktop_program(hooks) != 0) return 1;
  std::printf("start to first desktop_status reply: %.1f ms\n",
              std::chrono::duration<double, std::milli>(answered - started).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const std::string mode = argc > 1 ? argv[1] : "roundtrip";
  if (mode == "startup") return startup(started);
  return roundtrip();
}
