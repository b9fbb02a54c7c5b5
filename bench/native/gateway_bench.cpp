// The gateway client and the session layer as the page uses them: the gateway_request command, from the
// command body down to the HTTPS exchange and back, against the in-process fake gateway over loopback.
//
// Figures, and what each is held against:
// - GatewayRequestSmallJson (a public POST with a small JSON reply) against DirectKeepAlive: a plain
//   Beast HTTPS client that keeps one connection per lane open to the same fake gateway and sends the
//   same request. Sequential, and with 4 lanes in parallel (4 client threads, each waiting for its own
//   reply). Aim: our median at most 1.3 times the direct one. DirectKeepAliveInTask makes the direct
//   exchange inside a runtime task, which shows what handing a command to the runtime and its answer
//   back costs by itself.
// - GatewayRequestBearer against GatewayRequestSmallJson: a request of the same shape sent with a valid
//   access token. Aim: at most 5% slower.
// - GatewayRequestBinary25MiB: a 25 MiB media reply read, base64-encoded into the reply and stripped of
//   token keys, in bytes per second of reply bytes. Aim: at least 200 MB/s. DirectKeepAliveBinary25MiB
//   reads the same reply as plain bytes, for scale.
// - BearerBurstOnExpiringToken: 64 bearer commands started together on an access token about to expire,
//   with the gateway answering the refresh and every request after 5 ms. Exactly one refresh exchange
//   must happen and every request must carry the renewed token (the run fails otherwise); the elapsed
//   time is reported against one refresh round trip plus 16 request round trips (64 requests through 4
//   request slots), both measured alone on the same harness first.
//
// - SmallJsonBesideFloor and Binary25MiBBesideFloor print those figures beside their floors and the
//   ratios, measured in one run in alternating phases (every kind once per round, the order rotating),
//   so that a busy machine shifts each side alike: for the small reply sequentially and with 4 client
//   threads (public_over_floor, bearer_over_public), for the 25 MiB reply ours_over_floor.
//
// Our side runs each command as a task of a runtime like the program's (the argument "workers" is its
// lane count; the program runs 2, with 4 blocking threads); the calling thread waits for the task's
// answer as the host's reply would arrive. Each run gets a fresh harness (fake gateway, runtime, session
// state), so recordings never pile up.
//
// Reading the figures: with threads:4 Google Benchmark's time is wall time over all requests of the 4
// threads (the inverse of throughput); p50_us and p90_us are per-request latencies. cpu_us_per_req and
// switches_per_req count the whole process (clients, runtime, fake gateway), which a loaded machine
// distorts less than wall time. Compare medians of several repetitions:
//   native_bench --benchmark_filter='Gateway|Direct|Burst' --benchmark_repetitions=5
//                --benchmark_enable_random_interleaving=true
// System calls per request, by thread and kind: bench/syscalls_per_request.py.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/desktop_commands.h"
#include "base/async/runtime.h"
#include "base/base64.h"
#include "base/json_parse.h"
#include "base/json_text.h"
#include "base/json_write.h"
#include "gateway/exchange.h"
#include "gateway/request.h"
#include "integrations/desktop_state.h"
#include "session/token_refresh.h"
#include "session/session_state.h"
#include "session/tokens.h"
#include "support/peers/fake_gateway.h"
#include "support/fakes/fake_window.h"
#include "support/fakes/temp_dir.h"
#include "support/peers/test_pki.h"

namespace kivra::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using test::FakeGateway;
using test::RecordedRequest;
using test::ScriptedReply;

// The session's clock stands still here, so token lifetimes are exact.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::string_view kLocalPage = "kivra://kivra.localhost/index.html";
constexpr std::string_view kSmallReply = R"({"resend_after":60,"status":"sent"})";

// The public request of the small-JSON figures, the bearer request of the same shape, the media fetch
// and the bearer request of the burst.
constexpr std::string_view kPublicRequest = R"({"operation":"registration_resend","body":{"email":"a@example.com"}})";
constexpr std::string_view kBearerRequest = R"({"operation":"contact_add","body":{"user_id":"usr_0001"}})";
constexpr std::string_view kMediaRequest =
    R"({"operation":"media_fetch","params":{"asset_id":"asset_1"},)"
    R"("query":{"conversation_id":"chat_1","purpose":"message_attachment"}})";
constexpr std::string_view kProfileRequest = R"({"operation":"profile_get"})";
constexpr std::size_t kMediaBytes = 25u << 20;

// ---- helpers ------------------------------------------------------------------------------------------

// Bytes that do not compress and cover every value.
std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
  return bytes;
}

// An unsigned token of the bench account; `serial` keeps every issued token distinct.
std::string make_token(std::string_view use, std::uint64_t exp, std::uint64_t serial) {
  const std::string payload = R"({"sub":"usr_bench","sid":"ses_bench","iss":"https://id.example","token_use":")" +
                              std::string(use) + R"(","exp":)" + std::to_string(exp) + R"(,"n":)" +
                              std::to_string(serial) + "}";
  return "eyJhbGciOiJub25lIn0." + encode_base64url(payload) + ".c2ln";
}

json::object token_pair(std::uint64_t access_ttl, std::uint64_t serial, std::string* access = nullptr) {
  json::object pair;
  pair["access_token"] = make_token("access", kNow + access_ttl, serial);
  pair["refresh_token"] = make_token("refresh", kNow + 86400, serial);
  if (access != nullptr) *access = std::string(pair["access_token"].as_string());
  return pair;
}

gateway::GatewayRequest read_request(std::string_view text) {
  auto value = parse_json(text);
  if (!value) std::abort();
  auto request = gateway::read_gateway_request(*value);
  if (!request) std::abort();
  return std::move(*request);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time and context switches of the whole process (every thread: clients, runtime, fake gateway) per
// request: what a request costs the machine, which a loaded machine distorts far less than wall time.
// Measured by the first client thread of a run over the whole run.
class ProcessUsage {
 public:
  void start() {
    ::getrusage(RUSAGE_SELF, &begin_);
    started_ = true;
  }
  void report(benchmark::State& state) {
    if (!started_ || state.thread_index() != 0 || state.iterations() == 0) return;
    rusage end{};
    ::getrusage(RUSAGE_SELF, &end);
    const auto micros = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    const double requests = static_cast<double>(state.iterations()) * state.threads();
    const double cpu = micros(end.ru_utime) + micros(end.ru_stime) - micros(begin_.ru_utime) - micros(begin_.ru_stime);
    const double switches = static_cast<double>(end.ru_nvcsw + end.ru_nivcsw - begin_.ru_nvcsw - begin_.ru_nivcsw);
    state.counters["cpu_us_per_req"] = cpu / requests;
    state.counters["switches_per_req"] = switches / requests;
  }

 private:
  rusage begin_{};
  bool started_ = false;
};

// Per-request latencies of one client thread. Under a loaded machine the mean of a run is pulled up by
// the odd preempted request; the median of the requests says what a request takes.
class Latencies {
 public:
  Latencies() { samples_.reserve(1 << 16); }
  // Call right before the timed loop, so that set-up work is not counted.
  void start() { usage_.start(); }
  void add(double seconds) {
    if (samples_.size() < samples_.capacity()) samples_.push_back(seconds);
  }
  // Reported per client thread, averaged over the threads of a run.
  void report(benchmark::State& state) {
    usage_.report(state);
    std::sort(samples_.begin(), samples_.end());
    if (samples_.empty()) return;
    const auto at = [&](double q) { return samples_[static_cast<std::size_t>(q * (samples_.size() - 1))] * 1e6; };
    state.counters["p50_us"] = benchmark::Counter(at(0.5), benchmark::Counter::kAvgThreads);
    state.counters["p90_us"] = benchmark::Counter(at(0.9), benchmark::Counter::kAvgThreads);
  }

 private:
  std::vector<double> samples_;
  ProcessUsage usage_;
};

// ---- the harness ----------------------------------------------------------------------------------------

// Answers of commands started together. Each slot is written by its own task only; `mutex` guards the
// count, and the waiting thread sleeps on `done` as a host thread waits for its reply.
struct Batch {
  explicit Batch(std::size_t size) : results(size), left(size) {}

  // Wakes the waiting thread after the lock is released, so that it does not wake only to block on the
  // lock again (as the host's main loop is woken once for a reply).
  void finish_one() {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      last = --left == 0;
    }
    if (last) done.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return left == 0; });
  }

  std::vector<std::optional<Result<JsonText>>> results;  // the text the page is handed
  std::mutex mutex;
  std::condition_variable done;
  std::size_t left;  // guarded by `mutex`
};

asio::awaitable<void> run_command(const integrations::DesktopState& desktop, const platform::NativeWindow& window,
                                  gateway::GatewayRequest request, std::shared_ptr<Batch> batch, std::size_t slot) {
  auto reply = co_await app::gateway_request_command(desktop, window, std::move(request));
  if (reply) batch->results[slot] = gateway::write_gateway_reply_text(std::move(*reply));
  else batch->results[slot] = fail(reply.error());
  batch->finish_one();
}

// The program's pieces around one fake gateway: the runtime as the program builds it, the realm's session
// state in a private profile folder with the clock standing at kNow, the desktop state and the main
// window. Members are destroyed in reverse order after the runtime has stopped.
class Harness {
 public:
  Harness(std::size_t workers, const std::function<void(FakeGateway&)>& configure) : runtime_(workers, 4) {
    configure(gateway_);
    session::SessionServices services;
    services.blocking = runtime_.blocking_executor();
    services.unix_clock = [] { return kNow; };
    auto opened = session::open_session_state(
        test::make_gateway_configuration(gateway_.origin(), test::shared_test_pki().ca), temp_.path() / "profile",
        std::move(services));
    if (!opened) std::abort();
    session_ = *opened;
    desktop_.gateway = session_;
  }
  ~Harness() { runtime_.stop(); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  [[nodiscard]] FakeGateway& gateway() { return gateway_; }
  [[nodiscard]] session::SessionState& session() { return *session_; }
  [[nodiscard]] async::Runtime& runtime() { return runtime_; }

  // Signs the bench account in directly (no exchange) with an access token valid for `access_ttl` more
  // seconds. Answers the access token.
  std::string install_session(std::uint64_t access_ttl) {
    std::string access;
    auto record = session::session_from_token_pair(token_pair(access_ttl, ++serial_, &access), kNow);
    if (!record) std::abort();
    auto installed = runtime_.block_on(install(*session_, std::move(*record)));
    if (!installed) std::abort();
    return access;
  }

  // Starts `request` as a gateway_request task of its own; its answer lands in `batch` at `slot`.
  void start(gateway::GatewayRequest request, const std::shared_ptr<Batch>& batch, std::size_t slot) {
    (void)runtime_.spawn(run_command(desktop_, window_, std::move(request), batch, slot));
  }

  // Runs one command and waits for its answer.
  Result<JsonText> call(const gateway::GatewayRequest& request) {
    auto batch = std::make_shared<Batch>(1);
    start(request, batch, 0);
    batch->wait();
    if (!batch->results[0]) return fail(Code::internal_error);
    return std::move(*batch->results[0]);
  }

 private:
  static asio::awaitable<bool> install(session::SessionState& state, session::SessionRecord record) {
    auto locked = co_await state.lock();
    state.replace_session(locked, std::move(record));
    co_return true;
  }

  test::TempDir temp_;
  FakeGateway gateway_;
  async::Runtime runtime_;
  std::shared_ptr<session::SessionState> session_;
  integrations::DesktopState desktop_;
  test::FakeWindow window_{"main", std::string(kLocalPage)};
  std::uint64_t serial_ = 0;
};

// "" when the answer is the small reply, else what is wrong.
std::string check_small_reply(const Result<JsonText>& answer) {
  if (!answer) return "command failed: " + std::string(code_text(answer.error()));
  const std::string text(answer->view());
  const std::string expected = R"({"status":200,"body":)" + std::string(kSmallReply) + "}";
  return text == expected ? "" : "unexpected reply " + text;
}

std::string check_media_reply(const Result<JsonText>& answer, const std::string& bytes) {
  if (!answer) return "command failed: " + std::string(code_text(answer.error()));
  const auto parsed = parse_json(answer->view());
  if (!parsed) return "not JSON";
  const auto* reply = parsed->if_object();
  const auto* body = reply != nullptr ? reply->if_contains("body") : nullptr;
  const auto* payload = body != nullptr ? body->if_object() : nullptr;
  if (payload == nullptr || !payload->contains("bytes_base64") || !payload->contains("content_type")) {
    return "not a binary payload";
  }
  const auto* type = payload->at("content_type").if_string();
  const auto* text = payload->at("bytes_base64").if_string();
  if (type == nullptr || *type != "image/png") return "wrong content type";
  if (text == nullptr || std::string_view(*text) != encode_base64_standard(bytes)) return "the base64 text differs";
  return "";
}

// ---- the harness of the gateway figures -----------------------------------------------------------------

// Owner: the benchmark runner's thread, between Setup and Teardown of each run; the client threads of a
// run only use it. The media body is made once and shared by the routes of every run.
std::unique_ptr<Harness> g_harness;
std::shared_ptr<const std::string> g_media;

// The runtime's worker count of a run, its argument (the program runs 2).
std::size_t workers_of(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void SetUpSmall(const benchmark::State& state) {
  g_harness = std::make_unique<Harness>(workers_of(state), [](FakeGateway& gateway) {
    gateway.route("POST", "/v1/auth/register/resend", ScriptedReply::json(200, std::string(kSmallReply)));
    gateway.route("POST", "/v1/contacts", ScriptedReply::json(200, std::string(kSmallReply)));
  });
  (void)g_harness->install_session(3600);
}

void SetUpMedia(const benchmark::State& state) {
  if (!g_media) g_media = std::make_shared<const std::string>(patterned_bytes(kMediaBytes));
  g_harness = std::make_unique<Harness>(workers_of(state), [](FakeGateway& gateway) {
    gateway.route("GET", "/v1/media/assets/asset_1/binary", ScriptedReply::bytes(200, "image/png", *g_media));
  });
  (void)g_harness->install_session(3600);
}

void TearDown(const benchmark::State&) { g_harness.reset(); }

// ---- the direct client ------------------------------------------------------------------------------------

// A plain keep-alive HTTPS client: one connection, synchronous Beast, the test CA as its only trust.
class DirectClient {
 public:
  explicit DirectClient(std::uint16_t port) : context_(ssl::context::tls_client), stream_(io_, context_) {
    const std::string& ca = test::shared_test_pki().ca.certificate_pem;
    boost::system::error_code ec;
    context_.add_certificate_authority(asio::buffer(ca), ec);
    if (!ec) context_.set_verify_mode(ssl::verify_peer, ec);
    if (!ec) stream_.set_verify_callback(ssl::host_name_verification("127.0.0.1"), ec);
    if (!ec) stream_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) stream_.next_layer().set_option(tcp::no_delay(true), ec);
    if (!ec) stream_.handshake(ssl::stream_base::client, ec);
    ok_ = !ec;
  }

  [[nodiscard]] bool ok() const { return ok_; }

  // Sends `request` and reads the whole reply: its status, or 0 when the exchange failed.
  unsigned exchange(const http::request<http::string_body>& request, std::size_t* body_size = nullptr) {
    boost::system::error_code ec;
    http::write(stream_, request, ec);
    if (ec) return 0;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{64} << 20);
    http::read(stream_, buffer_, parser, ec);
    if (ec) return 0;
    if (body_size != nullptr) *body_size = parser.get().body().size();
    return parser.get().result_int();
  }

 private:
  asio::io_context io_;
  ssl::context context_;
  ssl::stream<tcp::socket> stream_;
  beast::flat_buffer buffer_;
  bool ok_ = false;
};

// The request our client writes for kPublicRequest, field for field.
http::request<http::string_body> direct_public_request(std::uint16_t port) {
  http::request<http::string_body> request(http::verb::post, "/v1/auth/register/resend", 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::accept, "*/*");
  request.set(http::field::content_type, "application/json");
  request.body() = R"({"email":"a@example.com"})";
  request.prepare_payload();
  return request;
}

// The request our client writes for kMediaRequest, without the Authorization field.
http::request<http::string_body> direct_media_request(std::uint16_t port) {
  http::request<http::string_body> request(
      http::verb::get, "/v1/media/assets/asset_1/binary?conversation_id=chat_1&purpose=message_attachment", 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::accept, "*/*");
  return request;
}

// ---- small JSON, public and bearer ----------------------------------------------------------------------

// The settings shared by the request figures. Arg: the runtime's worker count.
void small_figure(benchmark::internal::Benchmark* b) {
  b->Setup(SetUpSmall)->Teardown(TearDown)->UseRealTime()->ArgName("workers");
}

// Runs `exchange` once per iteration and reports its latencies.
template <typename Exchange>
void run_loop(benchmark::State& state, Exchange&& exchange) {
  for (int i = 0; i < 20; ++i) (void)exchange();
  Latencies latencies;
  latencies.start();
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!exchange()) return state.SkipWithError("the request failed");
    latencies.add(seconds_since(start));
  }
  latencies.report(state);
}

void DirectKeepAlive(benchmark::State& state) {
  DirectClient client(g_harness->gateway().port());
  if (!client.ok()) return state.SkipWithError("the direct client could not connect");
  const auto request = direct_public_request(g_harness->gateway().port());
  run_loop(state, [&] { return client.exchange(request) == 200; });
}
BENCHMARK(DirectKeepAlive)->Apply(small_figure)->Arg(2)->Threads(1)->Threads(4);

// The same direct exchange, made inside a task of the runtime that the calling thread starts and waits
// for: what handing a request to a runtime worker and its answer back costs, without anything of ours.
asio::awaitable<void> run_direct(DirectClient& client, const http::request<http::string_body>& request,
                                 std::shared_ptr<Batch> batch) {
  batch->results[0] = client.exchange(request) == 200 ? Result<JsonText>(JsonText("null"))
                                                      : Result<JsonText>(fail(Code::gateway_unavailable));
  batch->finish_one();
  co_return;
}

void DirectKeepAliveInTask(benchmark::State& state) {
  DirectClient client(g_harness->gateway().port());
  if (!client.ok()) return state.SkipWithError("the direct client could not connect");
  const auto request = direct_public_request(g_harness->gateway().port());
  run_loop(state, [&] {
    auto batch = std::make_shared<Batch>(1);
    (void)g_harness->runtime().spawn(run_direct(client, request, batch));
    batch->wait();
    return batch->results[0] && *batch->results[0];
  });
}
BENCHMARK(DirectKeepAliveInTask)->Apply(small_figure)->Arg(2)->Arg(1);

void run_command_loop(benchmark::State& state, std::string_view request_json) {
  Harness& harness = *g_harness;
  const gateway::GatewayRequest request = read_request(request_json);
  if (const auto checked = check_small_reply(harness.call(request)); !checked.empty()) {
    return state.SkipWithError(checked.c_str());
  }
  run_loop(state, [&] { return harness.call(request).has_value(); });
}

void GatewayRequestSmallJson(benchmark::State& state) { run_command_loop(state, kPublicRequest); }
BENCHMARK(GatewayRequestSmallJson)->Apply(small_figure)->Arg(2)->Threads(1)->Threads(4);
BENCHMARK(GatewayRequestSmallJson)->Apply(small_figure)->Arg(1)->Threads(1);

void GatewayRequestBearer(benchmark::State& state) { run_command_loop(state, kBearerRequest); }
BENCHMARK(GatewayRequestBearer)->Apply(small_figure)->Arg(2)->Threads(1)->Threads(4);

// ---- a 25 MiB media reply -----------------------------------------------------------------------------------

void media_figure(benchmark::internal::Benchmark* b) {
  b->Setup(SetUpMedia)->Teardown(TearDown)->UseRealTime()->Unit(benchmark::kMillisecond)->ArgName("workers");
}

void GatewayRequestBinary25MiB(benchmark::State& state) {
  Harness& harness = *g_harness;
  const gateway::GatewayRequest request = read_request(kMediaRequest);
  if (const auto checked = check_media_reply(harness.call(request), *g_media); !checked.empty()) {
    return state.SkipWithError(checked.c_str());
  }
  ProcessUsage usage;
  usage.start();
  for (auto _ : state) {
    auto answer = harness.call(request);
    if (!answer) return state.SkipWithError("the command failed");
    benchmark::DoNotOptimize(answer);
  }
  usage.report(state);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMediaBytes));
}
BENCHMARK(GatewayRequestBinary25MiB)->Apply(media_figure)->Arg(2)->Arg(1);

void DirectKeepAliveBinary25MiB(benchmark::State& state) {
  DirectClient client(g_harness->gateway().port());
  if (!client.ok()) return state.SkipWithError("the direct client could not connect");
  const auto request = direct_media_request(g_harness->gateway().port());
  std::size_t size = 0;
  if (client.exchange(request, &size) != 200 || size != kMediaBytes) {
    return state.SkipWithError("the direct media request failed");
  }
  ProcessUsage usage;
  usage.start();
  for (auto _ : state) {
    if (client.exchange(request) != 200) return state.SkipWithError("the direct request failed");
  }
  usage.report(state);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMediaBytes));
}
BENCHMARK(DirectKeepAliveBinary25MiB)->Apply(media_figure)->Arg(2);

// ---- each figure beside its floor, measured in the same run --------------------------------------------

// Runs the kinds of exchange of a figure in alternating phases, so that a busy machine shifts every kind
// alike: each round runs every kind once, in a rotating order; a phase starts `parallel` client threads
// together, each making `per_thread` exchanges with its own `exchange(thread)`. Answers the median phase
// time of each kind, in seconds, or what failed.
struct Kind {
  std::string_view name;
  std::function<bool(std::size_t thread)> exchange;
};

std::expected<std::vector<double>, std::string> alternate_phases(const std::vector<Kind>& kinds, std::size_t parallel,
                                                                 std::size_t per_thread, std::size_t rounds) {
  std::vector<std::vector<double>> times(kinds.size());
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const std::size_t which = (k + round) % kinds.size();
      std::atomic<bool> failed{false};
      std::atomic<std::size_t> ready{0};
      std::atomic<bool> go{false};
      std::vector<std::thread> clients;
      for (std::size_t t = 0; t < parallel; ++t) {
        clients.emplace_back([&, t] {
          ++ready;
          while (!go.load()) std::this_thread::yield();
          for (std::size_t i = 0; i < per_thread && !failed; ++i) {
            if (!kinds[which].exchange(t)) failed = true;
          }
        });
      }
      while (ready.load() != parallel) std::this_thread::yield();
      const auto start = Clock::now();
      go = true;
      for (auto& client : clients) client.join();
      if (failed) return std::unexpected(std::string(kinds[which].name) + " failed");
      times[which].push_back(seconds_since(start));
    }
  }
  std::vector<double> medians;
  for (auto& kind : times) medians.push_back(median(kind));
  return medians;
}

// The small JSON reply (public, and bearer of the same shape) beside the plain keep-alive client, with
// `parallel` client threads (1: sequential; 4: the four request slots busy). Figures per request:
// floor_us (the plain client), public_us and bearer_us; public_over_floor (aim: at most 1.2 sequential,
// 1.1 with 4 in parallel) and bearer_over_public (aim: at most 1.05). in_task_us is the plain client's
// exchange made inside a runtime task that the client thread starts and waits for, as ours is: the
// floor with the hand-off to a lane and back; public_over_in_task is what our exchange costs beyond
// that hand-off.
void SmallJsonBesideFloor(benchmark::State& state) {
  const auto parallel = static_cast<std::size_t>(state.range(0));
  Harness harness(2, [](FakeGateway& gateway) {
    gateway.route("POST", "/v1/auth/register/resend", ScriptedReply::json(200, std::string(kSmallReply)));
    gateway.route("POST", "/v1/contacts", ScriptedReply::json(200, std::string(kSmallReply)));
  });
  (void)harness.install_session(3600);
  const std::uint16_t port = harness.gateway().port();
  std::vector<std::unique_ptr<DirectClient>> direct;
  for (std::size_t t = 0; t < parallel; ++t) {
    direct.push_back(std::make_unique<DirectClient>(port));
    if (!direct.back()->ok()) return state.SkipWithError("the direct client could not connect");
  }
  const auto direct_request = direct_public_request(port);
  const gateway::GatewayRequest public_request = read_request(kPublicRequest);
  const gateway::GatewayRequest bearer_request = read_request(kBearerRequest);
  for (const auto* request : {&public_request, &bearer_request}) {
    if (const auto checked = check_small_reply(harness.call(*request)); !checked.empty()) {
      return state.SkipWithError(checked.c_str());
    }
  }
  const auto in_task = [&](std::size_t t) {
    auto batch = std::make_shared<Batch>(1);
    (void)harness.runtime().spawn(run_direct(*direct[t], direct_request, batch));
    batch->wait();
    return batch->results[0] && batch->results[0]->has_value();
  };
  const std::vector<Kind> kinds = {
      {"the plain client", [&](std::size_t t) { return direct[t]->exchange(direct_request) == 200; }},
      {"the public request", [&](std::size_t) { return harness.call(public_request).has_value(); }},
      {"the bearer request", [&](std::size_t) { return harness.call(bearer_request).has_value(); }},
      {"the plain client in a task", in_task},
  };
  constexpr std::size_t kPerThread = 200;
  (void)alternate_phases(kinds, parallel, 20, 1);  // warm every connection
  std::vector<double> medians;
  for (auto _ : state) {
    auto measured = alternate_phases(kinds, parallel, kPerThread, 15);
    if (!measured) return state.SkipWithError(measured.error().c_str());
    medians = std::move(*measured);
  }
  const double per_request = 1e6 / static_cast<double>(kPerThread * parallel);
  state.counters["floor_us"] = medians[0] * per_request;
  state.counters["public_us"] = medians[1] * per_request;
  state.counters["bearer_us"] = medians[2] * per_request;
  state.counters["public_over_floor"] = medians[1] / medians[0];
  state.counters["bearer_over_public"] = medians[2] / medians[1];
  state.counters["in_task_us"] = medians[3] * per_request;
  state.counters["public_over_in_task"] = medians[1] / medians[3];
}
BENCHMARK(SmallJsonBesideFloor)->ArgName("parallel")->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kSecond);

// The 25 MiB media reply (read, base64 into the reply, token keys removed) beside the plain client
// reading the same bytes. Figures: floor_MBps, ours_MBps (MB of reply bytes per second) and
// ours_over_floor (aim: at least 0.8).
void Binary25MiBBesideFloor(benchmark::State& state) {
  if (!g_media) g_media = std::make_shared<const std::string>(patterned_bytes(kMediaBytes));
  Harness harness(2, [](FakeGateway& gateway) {
    gateway.route("GET", "/v1/media/assets/asset_1/binary", ScriptedReply::bytes(200, "image/png", *g_media));
  });
  (void)harness.install_session(3600);
  DirectClient direct(harness.gateway().port());
  if (!direct.ok()) return state.SkipWithError("the direct client could not connect");
  const auto direct_request = direct_media_request(harness.gateway().port());
  const gateway::GatewayRequest request = read_request(kMediaRequest);
  if (const auto checked = check_media_reply(harness.call(request), *g_media); !checked.empty()) {
    return state.SkipWithError(checked.c_str());
  }
  const std::vector<Kind> kinds = {
      {"the plain client", [&](std::size_t) { return direct.exchange(direct_request) == 200; }},
      {"the media request", [&](std::size_t) { return harness.call(request).has_value(); }},
  };
  std::vector<double> medians;
  for (auto _ : state) {
    auto measured = alternate_phases(kinds, 1, 1, 12);
    if (!measured) return state.SkipWithError(measured.error().c_str());
    medians = std::move(*measured);
  }
  const double megabytes = static_cast<double>(kMediaBytes) / 1e6;
  state.counters["floor_MBps"] = megabytes / medians[0];
  state.counters["ours_MBps"] = megabytes / medians[1];
  state.counters["ours_over_floor"] = medians[0] / medians[1];
}
BENCHMARK(Binary25MiBBesideFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- memory of a large JSON reply ---------------------------------------------------------------------

// A size of /proc/self/status ("VmRSS", "VmHWM") in MiB, or -1.
double status_megabytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    }
  }
  return -1;
}

// Restarts the process's peak resident size (VmHWM) at its current size.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

// A JSON reply of about 64 MB, as a long list: an array of small records.
std::string large_json_reply() {
  std::string body = R"({"items":[)";
  const std::string text(96, 'x');
  for (std::size_t i = 0; body.size() < 64'000'000; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":"msg_)" + std::to_string(i) + R"(","text":")" + text + R"("})";
  }
  body += "]}";
  return body;
}

// The resident memory one (and four) 64 MB JSON replies add at their peak, answered and held by the
// command's caller as the host holds a reply until it is handed to the page, beside the body's own size
// (the first large reply of the process, then four at once); and the resident size once the answers are
// dropped and the blocks kept for the next reply given back (as the host does once input pauses), beside
// the idle size before the first. Figures (MiB):
// body_MiB, idle_MiB, peak_added_MiB and peak_over_body (aim: at most 2), peak_added_4_MiB (four at once),
// after_MiB and after_over_idle (aim: at most 1.1), kept_for_next_MiB (what the kept blocks held until
// they were given back). Resident size of this process, the fake gateway
// (which holds the body once, before the idle figure) included.
void JsonReply64MiBMemory(benchmark::State& state) {
  const auto body = std::make_shared<const std::string>(large_json_reply());
  Harness harness(2, [&body](FakeGateway& gateway) {
    gateway.route("GET", "/v1/profile", ScriptedReply::json(200, *body));
  });
  (void)harness.install_session(3600);
  const gateway::GatewayRequest request = read_request(kProfileRequest);
  const double idle = status_megabytes("VmRSS");
  double peak_one = 0;
  double peak_four = 0;
  for (auto _ : state) {
    if (!reset_peak()) return state.SkipWithError("the peak resident size cannot be reset");
    {
      auto answer = harness.call(request);
      if (!answer) return state.SkipWithError("the large reply failed");
      peak_one = status_megabytes("VmHWM") - idle;
    }
    if (!reset_peak()) return state.SkipWithError("the peak resident size cannot be reset");
    {
      auto batch = std::make_shared<Batch>(4);
      for (std::size_t i = 0; i < 4; ++i) harness.start(request, batch, i);
      batch->wait();
      for (const auto& result : batch->results) {
        if (!result || !*result) return state.SkipWithError("one of four large replies failed");
      }
      peak_four = status_megabytes("VmHWM") - idle;
    }
  }
  // What the session state keeps for the next reply, then given back as the host does once input pauses.
  const double before_release = status_megabytes("VmRSS");
  harness.session().reply_memory().drop_kept();
  const double after = status_megabytes("VmRSS");
  state.counters["kept_for_next_MiB"] = before_release - after;
  const double body_mb = static_cast<double>(body->size()) / (1024.0 * 1024.0);
  state.counters["body_MiB"] = body_mb;
  state.counters["idle_MiB"] = idle;
  state.counters["peak_added_MiB"] = peak_one;
  state.counters["peak_over_body"] = peak_one / body_mb;
  state.counters["peak_added_4_MiB"] = peak_four;
  state.counters["after_MiB"] = after;
  state.counters["after_over_idle"] = after / idle;
}
BENCHMARK(JsonReply64MiBMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- 64 bearer commands on an expiring token ------------------------------------------------------------

constexpr std::size_t kBurst = 64;
constexpr std::chrono::milliseconds kServiceDelay{5};

// What the fake token service and the profile route saw. Owner: the benchmark function; the gateway's
// thread writes it under `mutex`.
struct BurstLedger {
  std::mutex mutex;
  std::uint64_t serial = 1'000'000;  // distinct from the harness's own serials
  std::string renewed;               // the access token of the last refresh answered
  std::size_t refreshes = 0;
  std::size_t carried_renewed = 0;
  std::size_t carried_other = 0;

  void reset() {
    std::lock_guard lock(mutex);
    renewed.clear();
    refreshes = carried_renewed = carried_other = 0;
  }
};

void route_burst(FakeGateway& gateway, BurstLedger& ledger) {
  gateway.route("POST", "/v1/auth/refresh", [&ledger](const RecordedRequest&) {
    std::lock_guard lock(ledger.mutex);
    ++ledger.refreshes;
    const std::string pair = serialize_compact(token_pair(600, ++ledger.serial, &ledger.renewed));
    ScriptedReply reply = ScriptedReply::json(200, pair);
    reply.delay_before_head = kServiceDelay;
    return reply;
  });
  gateway.route("GET", "/v1/profile", [&ledger](const RecordedRequest& request) {
    {
      std::lock_guard lock(ledger.mutex);
      const bool renewed = !ledger.renewed.empty() && request.header("Authorization") == "Bearer " + ledger.renewed;
      ++(renewed ? ledger.carried_renewed : ledger.carried_other);
    }
    ScriptedReply reply = ScriptedReply::json(200, R"({"id":"usr_bench"})");
    reply.delay_before_head = kServiceDelay;
    return reply;
  });
}

asio::awaitable<Result<session::AccessGrant>> read_token(session::SessionState& state) {
  co_return co_await session::current_access_token(state);
}

void BearerBurstOnExpiringToken(benchmark::State& state) {
  BurstLedger ledger;
  Harness harness(2, [&ledger](FakeGateway& gateway) { route_burst(gateway, ledger); });
  const gateway::GatewayRequest request = read_request(kProfileRequest);

  // Round trips alone: one request with a valid token, and one refresh (read of an expiring token).
  std::vector<double> request_trips;
  std::vector<double> refresh_trips;
  (void)harness.install_session(600);
  for (int i = 0; i < 15; ++i) {
    const auto start = Clock::now();
    if (!harness.call(request)) return state.SkipWithError("a single request failed");
    request_trips.push_back(seconds_since(start));
  }
  for (int i = 0; i < 7; ++i) {
    (void)harness.install_session(2);  // within the 5-second renewal horizon
    const auto start = Clock::now();
    auto grant = harness.runtime().block_on(read_token(harness.session()));
    if (!grant || !*grant) return state.SkipWithError("a single refresh failed");
    refresh_trips.push_back(seconds_since(start));
  }
  const double request_trip = median(request_trips);
  const double refresh_trip = median(refresh_trips);
  const double bound = refresh_trip + static_cast<double>(kBurst / gateway::kGatewayRequestSlots) * request_trip;

  // One burst: its elapsed time (started to all answered), or what went wrong.
  auto burst = [&]() -> std::expected<double, std::string> {
    ledger.reset();
    (void)harness.install_session(2);
    auto batch = std::make_shared<Batch>(kBurst);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kBurst; ++i) harness.start(request, batch, i);
    batch->wait();
    const double took = seconds_since(start);
    for (const auto& result : batch->results) {
      if (!result || !*result) return std::unexpected("a command of the burst failed");
      if (!(*result)->view().starts_with(R"({"status":200,)")) {
        return std::unexpected("a command of the burst was not answered 200");
      }
    }
    std::lock_guard lock(ledger.mutex);
    if (ledger.refreshes != 1) {
      return std::unexpected("refresh exchanges in one burst: " + std::to_string(ledger.refreshes));
    }
    if (ledger.carried_renewed != kBurst || ledger.carried_other != 0) {
      return std::unexpected("requests with the renewed token: " + std::to_string(ledger.carried_renewed) + " of " +
                             std::to_string(kBurst));
    }
    return took;
  };
  // The first burst also opens the connections of all four slots.
  if (auto first = burst(); !first) return state.SkipWithError(first.error().c_str());

  double elapsed = 0;
  double worst = 0;
  for (auto _ : state) {
    const auto took = burst();
    if (!took) return state.SkipWithError(took.error().c_str());
    state.SetIterationTime(*took);
    elapsed += *took;
    worst = std::max(worst, *took);
  }
  const auto per_burst = benchmark::Counter::kAvgIterations;
  state.counters["refreshes_per_burst"] = 1;  // checked on every burst above
  state.counters["renewed_token_share"] = 1;  // likewise
  state.counters["request_rtt_ms"] = request_trip * 1e3;
  state.counters["refresh_rtt_ms"] = refresh_trip * 1e3;
  state.counters["bound_ms"] = bound * 1e3;
  state.counters["worst_ms"] = worst * 1e3;
  state.counters["elapsed_over_bound"] = benchmark::Counter(elapsed / bound, per_burst);
}
BENCHMARK(BearerBurstOnExpiringToken)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace kivra::bench
