// Saving and opening a 25 MiB attachment, each beside the floor it is held against, measured in the same
// run and interleaved iteration by iteration, so a busy machine shifts both sides alike.
//
// - SaveAttachment25MiB: the save_attachment body (the media fetch over loopback from the in-process
//   fake HTTPS gateway through the session runner, the base64 and content gates, then on the blocking
//   pool the write, fsync, mark, hash and no-replace move into a Downloads folder on the same disk as
//   /tmp) against the same fetch alone (run_session_operation with the same media_fetch request).
//   Reported: fetch_ms and save_ms (medians per iteration) and throughput_ratio = fetch / save time, the
//   save's throughput as a share of the fetch's. Aim: at least 0.7.
// - OpenAttachment25MiB: the open_saved_attachment body for that file (re-prove the saved file, stage
//   the copy, prove the copy; the default application is a stand-in that returns at once; the queue of
//   four views is full, so each open also removes the oldest copy) against one plain read of the saved
//   file plus one plain write of its bytes into a new file in the same folder as the copies.
//   Reported: floor_ms, open_ms and open_over_floor. Aim: at most 2.5.
//
//   native_bench --benchmark_filter=Attachment --benchmark_repetitions=5
//
// The program fixes malloc's mapping threshold at 1 MiB, so each of its 25 MiB buffers is a fresh mapping
// whose pages are touched for the first time; this binary keeps glibc's sliding threshold, which hands a
// freed 25 MiB block back from the heap already touched. To measure what the program pays, run with the
// program's settings:
//   GLIBC_TUNABLES=glibc.malloc.mmap_threshold=1048576:glibc.malloc.trim_threshold=2097152 native_bench ...
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/base64.h"
#include "gateway/request.h"
#include "integrations/attachments/open_saved_attachment.h"
#include "integrations/attachments/save_attachment.h"
#include "session/runner.h"
#include "session/session_state.h"
#include "session/tokens.h"
#include "support/fakes/attachment_fakes.h"
#include "support/peers/fake_gateway.h"
#include "support/fakes/temp_dir.h"
#include "support/peers/test_pki.h"

namespace kivra::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using test::ScriptedReply;

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::size_t kAttachmentBytes = 25u << 20;

std::string token(std::string_view use, std::uint64_t exp) {
  return "eyJhbGciOiJub25lIn0." +
         encode_base64url(R"({"sub":"usr_bench","sid":"ses_bench","iss":"https://id.example","token_use":")" +
                          std::string(use) + R"(","exp":)" + std::to_string(exp) + "}") +
         ".c2ln";
}

// A PDF of `size` bytes that does not compress.
std::string pdf_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
  bytes.replace(0, 9, "%PDF-1.7\n");
  return bytes;
}

class NoViewer final : public platform::DefaultApplication {
 public:
  IoResult<void> open(const fs::path&) override { return {}; }
};

double median_ms(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2] * 1e3;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The program's runtime shape (2 workers, 4 blocking threads), a signed-in session against the fake
// gateway serving the attachment, and the attachment services on private folders under /tmp.
class Harness {
 public:
  Harness() : runtime_(2, 4), bytes_(pdf_bytes(kAttachmentBytes)) {
    gateway_.route("GET", "/v1/media/assets/ast_1/binary", ScriptedReply::bytes(200, "application/pdf", bytes_));
    session::SessionServices services;
    services.blocking = runtime_.blocking_executor();
    services.unix_clock = [] { return kNow; };
    auto opened = session::open_session_state(
        test::make_gateway_configuration(gateway_.origin(), test::shared_test_pki().ca), temp_.path() / "profile",
        std::move(services));
    if (!opened) std::abort();
    state_ = *opened;
    json::object pair;
    pair["access_token"] = token("access", kNow + 86400);
    pair["refresh_token"] = token("refresh", kNow + 86400);
    auto record = session::session_from_token_pair(pair, kNow);
    if (!record || !runtime_.block_on(install(*state_, std::move(*record)))) std::abort();

    fs::create_directories(temp_.path() / "data" / "app");
    fs::permissions(temp_.path() / "data", fs::perms::owner_all);
    fs::permissions(temp_.path() / "data" / "app", fs::perms::owner_all);
    services_->files = fakes_.services();
    services_->opener = std::make_shared<NoViewer>();
    services_->profile = temp_.path() / "home";
    services_->application_data = temp_.path() / "data" / "app";
  }
  ~Harness() { runtime_.stop(); }

  [[nodiscard]] integrations::AttachmentHub hub() {
    return integrations::AttachmentHub{&runtime_, &table_, &views_, services_};
  }
  [[nodiscard]] async::Runtime& runtime() { return runtime_; }
  [[nodiscard]] session::SessionState& state() { return *state_; }
  [[nodiscard]] const std::string& bytes() const { return bytes_; }
  [[nodiscard]] fs::path downloads() const { return services_->profile / "Downloads"; }
  [[nodiscard]] fs::path views() const { return services_->application_data / "attachment-views"; }

  static gateway::GatewayRequest fetch_request() {
    gateway::GatewayRequest request;
    request.operation = gateway::Operation::media_fetch;
    request.params["asset_id"] = "ast_1";
    request.query["conversation_id"] = "chat_1";
    request.query["purpose"] = "message_attachment";
    return request;
  }

  // The fetch alone; true when it answered the attachment.
  bool fetch() {
    auto reply = runtime_.block_on(session::run_session_operation(*state_, fetch_request()));
    return reply && *reply && (*reply)->status == 200;
  }

  Result<integrations::SaveResult> save() {
    auto saved = runtime_.block_on(integrations::save_attachment(state_, hub(), {"ast_1", "chat_1", "report.pdf"}));
    if (!saved) return fail(Code::internal_error);
    return std::move(*saved);
  }

  Result<void> open(const std::string& save_id) {
    auto opened = runtime_.block_on(integrations::open_saved_attachment(*state_, hub(), save_id));
    if (!opened) return fail(Code::internal_error);
    return *opened;
  }

 private:
  static asio::awaitable<bool> install(session::SessionState& state, session::SessionRecord record) {
    auto locked = co_await state.lock();
    state.replace_session(locked, std::move(record));
    co_return true;
  }

  test::TempDir temp_;
  test::FakeGateway gateway_;
  async::Runtime runtime_;
  std::string bytes_;
  std::shared_ptr<session::SessionState> state_;
  test::FakeAttachmentFiles fakes_;
  std::shared_ptr<integrations::AttachmentServices> services_ = std::make_shared<integrations::AttachmentServices>();
  integrations::SavedAttachmentTable table_;
  integrations::StagedViewQueue views_;
};

void SaveAttachment25MiB(benchmark::State& state) {
  Harness harness;
  std::vector<double> fetches;
  std::vector<double> saves;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!harness.fetch()) return state.SkipWithError("the fetch failed");
    fetches.push_back(seconds_since(start));

    start = Clock::now();
    const auto saved = harness.save();
    saves.push_back(seconds_since(start));
    if (!saved) return state.SkipWithError(("the save failed: " + std::string(code_text(saved.error()))).c_str());
    if (saved->filename != "report.pdf") return state.SkipWithError("the Downloads folder was not emptied");

    state.PauseTiming();
    fs::remove(harness.downloads() / saved->filename);
    state.ResumeTiming();
  }
  const double fetch_ms = median_ms(fetches);
  const double save_ms = median_ms(saves);
  state.counters["fetch_ms"] = fetch_ms;
  state.counters["save_ms"] = save_ms;
  state.counters["throughput_ratio"] = save_ms > 0 ? fetch_ms / save_ms : 0;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kAttachmentBytes));
}
BENCHMARK(SaveAttachment25MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// One plain read of `from` and one plain write of what was read into the new file `to`.
bool plain_read_and_write(const fs::path& from, const fs::path& to, std::vector<char>& buffer) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::size_t filled = 0;
  for (ssize_t got = 0; (got = ::read(in, buffer.data() + filled, buffer.size() - filled)) > 0;) {
    filled += static_cast<std::size_t>(got);
  }
  ::close(in);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return false;
  std::size_t written = 0;
  for (ssize_t wrote = 0; written < filled && (wrote = ::write(out, buffer.data() + written, filled - written)) > 0;) {
    written += static_cast<std::size_t>(wrote);
  }
  ::close(out);
  return filled == kAttachmentBytes && written == filled;
}

void OpenAttachment25MiB(benchmark::State& state) {
  Harness harness;
  const auto saved = harness.save();
  if (!saved) return state.SkipWithError("the save failed");
  for (int i = 0; i < 4; ++i) {
    if (!harness.open(saved->save_id)) return state.SkipWithError("the open failed");
  }
  std::vector<char> buffer(kAttachmentBytes + 1);
  const fs::path plain = harness.views() / "plain-copy";
  std::vector<double> floors;
  std::vector<double> opens;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!plain_read_and_write(harness.downloads() / saved->filename, plain, buffer)) {
      return state.SkipWithError("the plain read and write failed");
    }
    floors.push_back(seconds_since(start));
    state.PauseTiming();
    fs::remove(plain);
    state.ResumeTiming();

    start = Clock::now();
    const auto opened = harness.open(saved->save_id);
    opens.push_back(seconds_since(start));
    if (!opened) return state.SkipWithError(("the open failed: " + std::string(code_text(opened.error()))).c_str());
  }
  const double floor_ms = median_ms(floors);
  const double open_ms = median_ms(opens);
  state.counters["floor_ms"] = floor_ms;
  state.counters["open_ms"] = open_ms;
  state.counters["open_over_floor"] = floor_ms > 0 ? open_ms / floor_ms : 0;
}
BENCHMARK(OpenAttachment25MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace kivra::bench
