// Start-up marks: named moments on the way from process start to the page's first answered command,
// for finding where start-up time goes. When the environment variable KIVRA_STARTUP_MARKS is set to
// anything non-empty at process start, each mark writes one line
//   startup-mark <name> <microseconds>
// to standard error, the time read from CLOCK_MONOTONIC so that the program that started this process
// can place it on its own clock (bench/startup.py does). Otherwise a mark costs the test of a flag read
// once. Safe from any thread; each line is written whole.
#pragma once

#include <string_view>

namespace kivra::platform::linux_host::startup_marks {

// Whether marks are written (fixed for the life of the process).
[[nodiscard]] bool enabled();

// Writes the mark `name` (and `detail` after a space, when given) with the current time. Newlines in
// either are replaced so one mark stays one line.
void mark(std::string_view name, std::string_view detail = {});

}  // namespace kivra::platform::linux_host::startup_marks
