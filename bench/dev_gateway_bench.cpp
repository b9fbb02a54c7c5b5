// The development gateway must never be what a whole-program benchmark measures, and it must hold a
// large account as easily as a small one.
//
// Figures, and what each is held against:
// - SmallRequest/FakeFixedRoute, /DevHealth, /DevProfile: one HTTPS client keeping one connection open
//   sends small requests one after another: to the test fake gateway's fixed route (a scripted reply of
//   the same bytes the development gateway answers for GET /v1/profile), to the development gateway's
//   /healthz, and its signed-in GET /v1/profile (token check, store read, JSON written). Aim: each
//   development gateway request at most 1.1 times the fake's fixed route (compare p50_us).
// - Paging/<chats>: the first page of the conversation list (40), a page from a cursor in the middle, and
//   a page of 45 messages from the middle of a chat's history, answered in process (no network) for an
//   account with 40 conversations and one with 10 000, of 100 messages each (4 000 and 1 000 000
//   messages). Aim: the large account pages as fast as the small one. Each run also reports the heap the
//   account's store took (heap_mb, measured around building it; aim under 1 GB for the large one).
//
//   dev_gateway_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dev_gateway/gateway.h"
#include "dev_gateway/messaging.h"
#include "support/peers/fake_gateway.h"
#include "support/peers/test_pki.h"

namespace kivra::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using dev_gateway::DevGateway;
using dev_gateway::HttpRequest;

// One HTTPS connection kept open; requests are sent one after another.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(std::uint16_t port) : stream_(io_, context_) {
    context_.add_certificate_authority(asio::buffer(kivra::test::shared_test_pki().ca.certificate_pem));
    context_.set_verify_mode(asio::ssl::verify_peer);
    stream_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream_.next_layer().set_option(tcp::no_delay(true));
    stream_.handshake(asio::ssl::stream_base::client);
  }

  // The reply's status.
  unsigned get(const std::string& target, const std::string& token) {
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
    http::write(stream_, request);
    http::response<http::string_body> response;
    http::read(stream_, buffer_, response);
    last_body_ = std::move(response.body());
    return response.result_int();
  }
  [[nodiscard]] const std::string& last_body() const { return last_body_; }

 private:
  asio::io_context io_;
  asio::ssl::context context_{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket> stream_;
  beast::flat_buffer buffer_;
  std::string last_body_;
};

void report_median(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2] * 1e6;
  state.counters["p90_us"] = samples[samples.size() * 9 / 10] * 1e6;
}

template <typename Send>
void run_requests(benchmark::State& state, Send send) {
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    if (send() != 200) state.SkipWithError("request not answered 200");
    if (samples.size() < samples.capacity()) samples.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  report_median(state, samples);
}

// A signed-in token of the demo account.
std::string demo_token(DevGateway& gateway) {
  HttpRequest login;
  login.method = "POST";
  login.target = "/v1/auth/login";
  login.headers = {{"Content-Type", "application/json"}};
  login.body = R"({"identifier":"demo@example.com","password":"demo-password"})";
  const auto reply = gateway.handle(login);
  const auto at = reply.body.find("\"access_token\":\"") + 16;
  return reply.body.substr(at, reply.body.find('"', at) - at);
}

void SmallRequest_FakeFixedRoute(benchmark::State& state) {
  DevGateway dev;
  const std::string token = demo_token(dev);
  KeepAliveClient probe(dev.port());
  probe.get("/v1/profile", token);
  // The fake answers the very bytes the development gateway answers.
  kivra::test::FakeGateway fake;
  fake.route("GET", "/v1/profile", kivra::test::ScriptedReply::json(200, probe.last_body()));
  KeepAliveClient client(fake.port());
  run_requests(state, [&] { return client.get("/v1/profile", token); });
}

void SmallRequest_DevHealth(benchmark::State& state) {
  DevGateway dev;
  KeepAliveClient client(dev.port());
  run_requests(state, [&] { return client.get("/healthz", ""); });
}

void SmallRequest_DevProfile(benchmark::State& state) {
  DevGateway dev;
  const std::string token = demo_token(dev);
  KeepAliveClient client(dev.port());
  run_requests(state, [&] { return client.get("/v1/profile", token); });
}

BENCHMARK(SmallRequest_FakeFixedRoute)->UseRealTime();
BENCHMARK(SmallRequest_DevHealth)->UseRealTime();
BENCHMARK(SmallRequest_DevProfile)->UseRealTime();

// ---- paging a large account -------------------------------------------------------------------------

// Bytes the heap holds in use (glibc): what a store takes, whatever the allocator keeps for later.
double heap_mb() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// The demo account with `chats` groups of `messages` messages each (written by the demo account and
// Мария in turns), without the demo data.
struct LargeAccount {
  std::unique_ptr<DevGateway> gateway;
  std::string token;
  std::string middle_cursor;  // a cursor halfway down the list (or as far as a full page allows)
  std::string middle_chat;
  double store_mb = 0;
};

LargeAccount build_account(std::size_t chats, std::size_t messages) {
  LargeAccount large;
  const double before = heap_mb();
  large.gateway = std::make_unique<DevGateway>(dev_gateway::DevGatewayOptions{.seed = true});
  large.gateway->service().with_store([&](dev_gateway::Store& store) {
    using namespace dev_gateway;
    const AccountIndex demo = *store.account_index("usr_demo");
    const AccountIndex maria = *store.account_index("usr_maria");
    // Out of the way of the seed's chats: the demo account takes part in these alone.
    for (auto& account : {demo, maria}) store.accounts[account].chats.clear();
    Effects effects;
    effects.collect_events = false;
    const Millis start = 1'700'000'000'000;
    for (std::size_t c = 0; c < chats; ++c) {
      Conversation chat;
      char id[32];
      std::snprintf(id, sizeof id, "grp_bench_%06zu", c);
      chat.id = id;
      chat.type = ChatType::group;
      chat.name = "Группа " + std::to_string(c);
      chat.owner = demo;
      chat.created_at = chat.updated_at = start + static_cast<Millis>(c) * 1000;
      chat.members = {Member{demo, "admin"}, Member{maria, "member"}};
      chat.messages.reserve(messages);
      const ChatIndex index = store.add_chat(std::move(chat));
      for (std::size_t m = 0; m < messages; ++m) {
        NewMessage message;
        message.body = "Сообщение номер " + std::to_string(m + 1) + " в группе";
        append_message(store, index, m % 2 == 0 ? demo : maria, std::move(message),
                       start + static_cast<Millis>(c) * 1000 + static_cast<Millis>(m), effects);
      }
    }
    const auto& listed = store.accounts[demo].chats;
    auto middle = listed.begin();
    const std::size_t position = listed.size() > 82 ? listed.size() / 2 : 0;
    std::advance(middle, static_cast<long>(position));
    large.middle_cursor = "&before_created_at=" + format_time(middle->created_at) +
                          "&before_conversation_id=" + middle->chat_id;
    large.middle_chat = middle->chat_id;
    return 0;
  });
  large.store_mb = heap_mb() - before;
  large.token = demo_token(*large.gateway);
  return large;
}

void page(benchmark::State& state, const std::string& what) {
  const auto chats = static_cast<std::size_t>(state.range(0));
  const std::size_t per_chat = 100;
  LargeAccount large = build_account(chats, per_chat);
  HttpRequest request;
  request.method = "GET";
  request.headers = {{"Authorization", "Bearer " + large.token}};
  if (what == "first") request.target = "/v1/chats?limit=40";
  if (what == "middle") request.target = "/v1/chats?limit=40" + large.middle_cursor;
  if (what == "history") {
    request.target = "/v1/chats/" + large.middle_chat + "/messages?limit=45&before_sequence=" +
                     std::to_string(per_chat / 2 + 23);
  }
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto reply = large.gateway->handle(request);
    if (reply.status != 200) state.SkipWithError("page not answered 200");
    benchmark::DoNotOptimize(reply.body.data());
    if (samples.size() < samples.capacity()) samples.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  report_median(state, samples);
  state.counters["messages"] = static_cast<double>(chats * per_chat);
  state.counters["heap_mb"] = large.store_mb;
}

void Paging_FirstListPage(benchmark::State& state) { page(state, "first"); }
void Paging_MiddleListPage(benchmark::State& state) { page(state, "middle"); }
void Paging_HistoryPage(benchmark::State& state) { page(state, "history"); }

BENCHMARK(Paging_FirstListPage)->Arg(40)->Arg(10'000)->UseRealTime();
BENCHMARK(Paging_MiddleListPage)->Arg(40)->Arg(10'000)->UseRealTime();
BENCHMARK(Paging_HistoryPage)->Arg(40)->Arg(10'000)->UseRealTime();

}  // namespace
}  // namespace kivra::bench
