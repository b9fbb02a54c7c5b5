#include "platform/file_calls.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/base64.h"
#include "base/unique_fd.h"

namespace kivra::platform {
namespace {

// A file held in memory whose reads and writes move at most `piece` bytes a call; the call numbered
// `fail_at` (from 0) fails with `error`, and the one numbered `nothing_at` moves nothing.
class ShortCalls final : public FileCalls {
 public:
  std::string file;
  std::size_t piece = 1;
  std::optional<int> fail_at;
  int error = EIO;
  std::optional<int> nothing_at;
  mutable int made = 0;

  ssize_t write(int, const void* buffer, std::size_t size) const override {
    const auto count = answer(size);
    if (count > 0) written_.append(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    return count;
  }
  ssize_t read(int, void* buffer, std::size_t size) const override {
    const auto count = answer(std::min(size, file.size() - offset_));
    if (count > 0) file.copy(static_cast<char*>(buffer), static_cast<std::size_t>(count), offset_);
    if (count > 0) offset_ += static_cast<std::size_t>(count);
    return count;
  }
  [[nodiscard]] const std::string& written() const { return written_; }

 private:
  ssize_t answer(std::size_t wanted) const {
    const int call = made++;
    if (fail_at == call) {
      errno = error;
      return -1;
    }
    if (nothing_at == call) return 0;
    return static_cast<ssize_t>(std::min(wanted, piece));
  }
  mutable std::string written_;
  mutable std::size_t offset_ = 0;
};

TEST(FileCalls, WriteAllWritesEveryByteInAsManyCallsAsItTakes) {
  constexpr std::string_view kBytes = "0123456789";
  struct Case {
    std::string_view name;
    std::size_t piece;
    std::optional<int> fail_at;
    std::optional<int> nothing_at;
    int expected_error;  // 0: all written
    int calls;
  };
  const Case cases[] = {
      {"one call", 100, std::nullopt, std::nullopt, 0, 1},
      {"short writes", 3, std::nullopt, std::nullopt, 0, 4},
      {"a call that fails after a short one", 3, 1, std::nullopt, ENOSPC, 2},
      {"a call that writes nothing", 3, std::nullopt, 2, EIO, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortCalls calls;
    calls.piece = c.piece;
    calls.fail_at = c.fail_at;
    calls.error = ENOSPC;
    calls.nothing_at = c.nothing_at;
    const auto written = write_all(-1, byte_view(kBytes), calls);
    EXPECT_EQ(calls.made, c.calls);
    if (c.expected_error == 0) {
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(calls.written(), kBytes);
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().system_error, c.expected_error);
    }
  }
}

TEST(FileCalls, ReadAtMostReadsToTheEndOrTheLimitInAsManyCallsAsItTakes) {
  struct Case {
    std::string_view name;
    std::uint64_t limit;
    std::size_t piece;
    std::optional<int> fail_at;
    std::optional<std::string_view> expected;  // nullopt: the read fails
    int calls;
  };
  const Case cases[] = {
      {"to the end in one call", 100, 100, std::nullopt, "0123456789", 2},
      {"to the end in short reads", 100, 3, std::nullopt, "0123456789", 5},
      {"up to the limit in short reads", 4, 3, std::nullopt, "0123", 2},
      {"a limit of nothing makes no call", 0, 3, std::nullopt, "", 0},
      {"a read that fails after a short one", 100, 3, 1, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortCalls calls;
    calls.file = "0123456789";
    calls.piece = c.piece;
    calls.fail_at = c.fail_at;
    const auto read = read_at_most(-1, c.limit, calls);
    EXPECT_EQ(calls.made, c.calls);
    if (c.expected) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(text_view(*read), *c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().system_error, EIO);
    }
  }
}

std::atomic<int> signals_handled{0};
void count_signal(int) { signals_handled.fetch_add(1); }

// Whether the thread `tid` of this process is inside the system call `number` (blocked in it).
bool blocked_in(pid_t tid, long number) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long current = -1;
  return (file >> current) && current == number;
}

// Waits for `condition`, giving up after a generous limit.
template <typename Condition>
bool eventually(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A signal whose handler does not ask for restarting makes a blocked read fail with EINTR; the system's
// calls make it again, so the reader still gets the byte that comes afterwards.
TEST(FileCalls, ASystemCallInterruptedByASignalIsMadeAgain) {
  struct sigaction handler {};
  handler.sa_handler = count_signal;  // no SA_RESTART: the kernel hands EINTR back
  sigemptyset(&handler.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &saved), 0);
  signals_handled = 0;

  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(ends), 0);
  const UniqueFd read_end(ends[0]);
  const UniqueFd write_end(ends[1]);

  std::atomic<pid_t> reader_tid{0};
  std::atomic<bool> done{false};
  ssize_t result = 0;
  int error = 0;
  char byte = 0;
  std::thread reader([&] {
    reader_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    result = system_file_calls().read(read_end.get(), &byte, 1);
    error = errno;
    done = true;
  });
  const pthread_t reader_thread = reader.native_handle();

  EXPECT_TRUE(eventually([&] { return reader_tid != 0 && blocked_in(reader_tid, SYS_read); }));
  ASSERT_EQ(::pthread_kill(reader_thread, SIGUSR1), 0);
  EXPECT_TRUE(eventually([&] { return signals_handled == 1; }));
  // Interrupted, the read either came back (and the reader is done) or was made again (and blocks again).
  EXPECT_TRUE(eventually([&] { return done || blocked_in(reader_tid, SYS_read); }));
  ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
  reader.join();
  ::sigaction(SIGUSR1, &saved, nullptr);

  EXPECT_EQ(result, 1) << "errno " << error;
  EXPECT_EQ(byte, 'x');
}

}  // namespace
}  // namespace kivra::platform
