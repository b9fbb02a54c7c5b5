// The private desktop of the attachment tests that use the real platform: a private HOME, XDG data and
// configuration folders, and a default application for PDF files that only records what it was asked
// to open (a .desktop file whose Exec is a small shell script writing its arguments to a file).
//
// GLib reads the XDG folders once per process and keeps them, so this set-up must happen before the
// first GLib call: the test program's own main() makes it, and these tests run in a process of their own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kivra::test {

struct PrivateDesktop {
  std::filesystem::path root;             // removed at exit
  std::filesystem::path home;             // HOME
  std::filesystem::path data_home;        // XDG_DATA_HOME
  std::filesystem::path config_home;      // XDG_CONFIG_HOME
  std::filesystem::path recorder_output;  // one line per opened file, written by the recorder
};

// The desktop set up by main().
[[nodiscard]] const PrivateDesktop& private_desktop();

// The paths the recorder was started with so far (empty when none). Waits up to `seconds` for at least
// `count` of them.
[[nodiscard]] std::vector<std::string> recorded_opens(std::size_t count, double seconds = 60);

}  // namespace kivra::test
