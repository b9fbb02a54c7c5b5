// The development gateway (gateway.h) as a program, for running the messenger by hand against a service
// that answers everything (tools/run.sh starts it).
//
//   dev_gateway --ca-file PATH [--access-seconds N] [--reply-delay-ms N]
//
// Generates a throw-away certificate authority and a server certificate for 127.0.0.1, writes the
// authority's certificate (PEM) to PATH (created or replaced, mode 0600, never through a symbolic link),
// prints the origin alone on its first line of standard output, then the two accounts with their
// passwords, what the seed holds and the confirmation code, then one line per "mail" sent, per request
// answered and per generated reply. It serves until SIGINT, SIGTERM or SIGHUP and then exits 0. Everything
// lives only as long as the process. Exit status 2 for a usage error, 1 when the certificate file cannot
// be written.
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

#include "dev_gateway/gateway.h"
#include "support/peers/test_pki.h"

namespace {

struct Arguments {
  std::string ca_file;
  std::optional<long> access_seconds;
  std::optional<long> reply_delay_ms;
};

// A whole decimal number from `min` to `max`.
std::optional<long> number(std::string_view text, long min, long max) {
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
  return value;
}

std::optional<Arguments> read_arguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (name == "--ca-file") {
      arguments.ca_file = value;
    } else if (name == "--access-seconds") {
      arguments.access_seconds = number(value, 10, 86400);
      if (!arguments.access_seconds) return std::nullopt;
    } else if (name == "--reply-delay-ms") {
      arguments.reply_delay_ms = number(value, 0, 60000);
      if (!arguments.reply_delay_ms) return std::nullopt;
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
    std::fprintf(stderr, "usage: %s --ca-file PATH [--access-seconds 10..86400] [--reply-delay-ms 0..60000]\n",
                 argc > 0 ? argv[0] : "dev_gateway");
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

    kivra::dev_gateway::DevGatewayOptions options;
    if (arguments->access_seconds) options.service.access_lifetime = std::chrono::seconds(*arguments->access_seconds);
    if (arguments->reply_delay_ms) options.reply_delay = std::chrono::milliseconds(*arguments->reply_delay_ms);
    options.log = print_line;
    // Seeded and serving before anyone learns the origin.
    kivra::dev_gateway::DevGateway gateway(options);
    print_line(gateway.origin());
    print_line("certificate authority: " + arguments->ca_file);
    for (const auto& line : gateway.seed().describe()) print_line(line);
    print_line("confirmation code of every registration: " + gateway.service().options().confirmation_code);

    int received = 0;
    sigwait(&stop_signals, &received);
    print_line(std::string("stopping (") + strsignal(received) + ")");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "dev_gateway: %s\n", error.what());
    return 1;
  }
  return 0;
}
