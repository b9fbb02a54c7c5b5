// The test program of the attachment tests on the real platform: sets up the private desktop (see
// private_desktop.h) before anything else touches GLib, then runs the tests.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "private_desktop.h"
#include "support/fakes/temp_dir.h"

namespace kivra::test {
namespace {

PrivateDesktop g_desktop;  // written once by main() before the tests run, only read afterwards

void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

PrivateDesktop make_private_desktop(const std::filesystem::path& root) {
  PrivateDesktop desktop;
  desktop.root = root;
  desktop.home = desktop.root / "home";
  // The layout of a whole-program journey's user (support/program/desktop_journey.h), so the program's test can
  // prepare its user in the same places.
  desktop.data_home = desktop.home / "data";
  desktop.config_home = desktop.home / "config";
  desktop.recorder_output = desktop.root / "opened.txt";
  for (const auto& folder : {desktop.home, desktop.data_home / "applications", desktop.config_home}) {
    std::filesystem::create_directories(folder);
  }
  const auto recorder = desktop.root / "recorder.sh";
  write(recorder, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + desktop.recorder_output.string() + "'\n");
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  write(desktop.data_home / "applications" / "kivra-test-recorder.desktop",
        "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
            " %f\nMimeType=application/pdf;\nNoDisplay=true\n");
  write(desktop.config_home / "mimeapps.list", "[Default Applications]\napplication/pdf=kivra-test-recorder.desktop\n");

  setenv("HOME", desktop.home.c_str(), 1);
  setenv("XDG_DATA_HOME", desktop.data_home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", desktop.config_home.c_str(), 1);
  // Desktop-specific defaults (<desktop>-mimeapps.list) would take precedence over ours.
  unsetenv("XDG_CURRENT_DESKTOP");
  return desktop;
}

}  // namespace

const PrivateDesktop& private_desktop() { return g_desktop; }

std::vector<std::string> recorded_opens(std::size_t count, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::string> lines;
  for (;;) {
    lines.clear();
    std::ifstream in(g_desktop.recorder_output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kivra::test

int main(int argc, char** argv) {
  const kivra::test::TempDir root(std::filesystem::temp_directory_path(), "kivra-desktop");
  kivra::test::g_desktop = kivra::test::make_private_desktop(root.path());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
