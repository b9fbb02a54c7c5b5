/*
 * Writes named start-up marks with a CLOCK_MONOTONIC timestamp in microseconds to standard error,
 * one whole line per mark, and only when the process started with KIVRA_STARTUP_MARKS set to
 * something non-empty.
 */
#include "platform/linux/startup_marks.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace kivra::platform::linux_host::startup_marks {

bool enabled() {
  // The function-local static is initialised once, on the first call, so later changes to the
  // environment are not seen.
  static const bool on = [] {
    const char* value = std::getenv("KIVRA_STARTUP_MARKS");
    return value != nullptr && *value != '\0';
  }();
  return on;
}

void mark(std::string_view name, std::string_view detail) {
  if (!enabled()) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // For example, tv_sec 2 and tv_nsec 500000 give 2 * 1000000 + 500 = 2000500.
  const long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  std::string line = "startup-mark ";
  line.append(name);
  if (!detail.empty()) {
    line += ' ';
    line.append(detail);
  }
  // This runs before the timestamp and the final newline are appended, so only the name and the
  // detail are cleaned.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += ' ';
  line += std::to_string(micros);
  line += '\n';
  // One write per line, so marks from several threads never interleave within a line.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace kivra::platform::linux_host::startup_marks
