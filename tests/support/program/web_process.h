// The program's web processes, as the whole-program tests find them: the WebKitWebProcess children of
// this process (the program runs in the test's own process), read from /proc.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kivra::test {

// The ids of this process's children whose command name begins "WebKitWebProces" (the kernel keeps 15
// characters of "WebKitWebProcess").
inline std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc", error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "<pid> (<comm>) <state> <ppid> ...": the command name may hold spaces and parentheses.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    if (!line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) continue;
    if (std::strtol(line.c_str() + close + 4, nullptr, 10) != getpid()) continue;
    found.push_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
  }
  return found;
}

// Kills every web process of this process at once, as the kernel's out-of-memory killer would; answers
// how many there were.
inline std::size_t kill_web_processes() {
  const auto found = web_processes();
  for (pid_t pid : found) kill(pid, SIGKILL);
  return found.size();
}

}  // namespace kivra::test
