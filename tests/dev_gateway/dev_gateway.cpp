// The development gateway: the in-memory stand-in service (dev_service.h) on https://127.0.0.1:<port>,
// for running the program by hand against something that answers (tools/run.sh starts it).
//
//   dev_gateway --ca-file PATH [--access-seconds N]
//
// Generates a throw-away certificate authority and a server certificate for 127.0.0.1, writes the
// authority's certificate (PEM) to PATH (created or replaced, mode 0600, never through a symbolic link),
// prints the origin alone on its first line of standard output, then the demo account and the
// confirmation code, then one line per "mail" sent and per request answered. It serves until SIGINT,
// SIGTERM or SIGHUP and then exits 0. Accounts and sessions live only as long as the process.
// Exit status 2 for a usage error, 1 when the certificate file cannot be written.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "dev_gateway/dev_service.h"
#include "support/fake_gateway.h"
#include "support/test_pki.h"

namespace {

struct Arguments {
  std::string ca_file;
  std::optional<long> access_seconds;
};

std::optional<Arguments> read_arguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (name == "--ca-file") {
      arguments.ca_file = value;
    } else if (name == "--access-seconds") {
      long seconds = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (error != std::errc() || end != value.data() + value.size() || seconds < 10 || seconds > 86400) {
        return std::nullopt;
      }
      arguments.access_seconds = seconds;
    } else {
      return std::nullopt;
    }
  }
  if (arguments.ca_file.empty()) return std::nullopt;
  return arguments;
}

bool write_private_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = ::fchmod(fd, 0600) == 0;
  while (written && !text.empty()) {
    const ssize_t count = ::write(fd, text.data(), text.size());
    if (count < 0 && errno == EINTR) continue;
    written = count > 0;
    if (written) text.remove_prefix(static_cast<std::size_t>(count));
  }
  return ::close(fd) == 0 && written;
}

void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = read_arguments(argc, argv);
  if (!arguments) {
    std::fprintf(stderr, "usage: %s --ca-file PATH [--access-seconds 10..86400]\n", argc > 0 ? argv[0] : "dev_gateway");
    return 2;
  }

  // The signals that end the gateway are taken by sigwait below; blocked before any thread starts, so
  // the server thread inherits the mask and never sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    const kivra::test::TestPki& pki = kivra::test::shared_test_pki();
    if (!write_private_file(arguments->ca_file, pki.ca.certificate_pem)) {
      std::fprintf(stderr, "dev_gateway: cannot write %s: %s\n", arguments->ca_file.c_str(), std::strerror(errno));
      return 1;
    }

    kivra::test::FakeGateway gateway;
    kivra::test::DevServiceOptions options;
    if (arguments->access_seconds) options.access_lifetime = std::chrono::seconds(*arguments->access_seconds);
    options.log = print_line;
    // The routes are in place before anyone learns the origin.
    kivra::test::DevService service(gateway, options);
    print_line(gateway.origin());
    print_line("certificate authority: " + arguments->ca_file);
    print_line("demo account: " + options.demo_identifier + " / " + options.demo_password);
    print_line("confirmation code of every registration: " + options.confirmation_code);

    int received = 0;
    sigwait(&stop_signals, &received);
    print_line(std::string("stopping (") + strsignal(received) + ")");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "dev_gateway: %s\n", error.what());
    return 1;
  }
  return 0;
}
