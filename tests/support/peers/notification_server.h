// A real notification server for tests: python3-dbusmock's notification daemon on the session bus (the
// private one of tests/with-desktop.sh), started for one test and stopped by its pid. A click is the
// server's ActionInvoked signal for the "default" action, emitted through the mock's EmitSignal method.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace kivra::test {

class NotificationServer {
 public:
  explicit NotificationServer(const std::filesystem::path& log) : log_(log) {
    const std::string log_text = log.string();
    const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-p",
                          R"({"capabilities": "body actions"})", "-l", log_text.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    ready_ = pid_ != 0 && std::system("gdbus wait --session --timeout 60 org.freedesktop.Notifications") == 0;
  }
  ~NotificationServer() {
    if (pid_ == 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  [[nodiscard]] bool ready() const { return ready_; }

  // The Notify calls the server logged so far.
  [[nodiscard]] std::vector<std::string> notify_calls() const {
    std::ifstream in(log_);
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) {
      if (line.find(" Notify ") != std::string::npos) calls.push_back(line);
    }
    return calls;
  }

  // The server reports an action on notification `id` (its own id, counted from 1).
  static bool invoke_action(std::uint32_t id, const std::string& action) {
    const std::string command =
        "gdbus call --session -d org.freedesktop.Notifications -o /org/freedesktop/Notifications "
        "-m org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.Notifications ActionInvoked us \"[<uint32 " +
        std::to_string(id) + ">, <'" + action + "'>]\" >/dev/null";
    return std::system(command.c_str()) == 0;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = 0;
  bool ready_ = false;
};

}  // namespace kivra::test
