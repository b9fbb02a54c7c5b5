// Hot paths of the base kit: media bodies pass through base64 and JSON at up to tens of MiB.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/json_parse.h"
#include "base/json_text.h"
#include "base/json_write.h"

namespace {

std::vector<std::byte> make_bytes(std::size_t size) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>((i * 131) ^ (i >> 7));
  return bytes;
}

void Base64Encode(benchmark::State& state) {
  const auto bytes = make_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kivra::encode_base64_standard(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Base64Encode)->Arg(64 << 10)->Arg(20 << 20);

void Base64Decode(benchmark::State& state) {
  const auto text = kivra::encode_base64_standard(make_bytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(kivra::decode_base64_standard(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Base64Decode)->Arg(64 << 10)->Arg(20 << 20);

void JsonParseMediaReply(benchmark::State& state) {
  const std::string text = R"({"status":200,"body":{"bytes_base64":")" +
                           kivra::encode_base64_standard(make_bytes(static_cast<std::size_t>(state.range(0)))) +
                           R"(","content_type":"image/png"}})";
  for (auto _ : state) benchmark::DoNotOptimize(kivra::parse_json(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(JsonParseMediaReply)->Arg(1 << 20)->Arg(20 << 20);

constexpr std::string_view kTokenKeys[] = {"access_token", "refresh_token", "binary_upload_url"};

// A reply of about `bytes` whose keys come in descending order at every depth: a list of messages
// (each {"text","id"}) wrapped in `levels` objects, each {"wrap":<the level inside>,"level":<n>}. Every
// wrapper holds nearly the whole reply, so putting each in order by itself would move the whole text once
// per level.
std::string nested_reversed_reply(std::size_t bytes, std::size_t levels) {
  std::string text;
  text.reserve(bytes + levels * 24);
  for (std::size_t d = 1; d < levels; ++d) text += R"({"wrap":)";
  text += R"({"items":[)";
  const std::string body(200, 'x');
  for (std::size_t k = 0; text.size() < bytes; ++k) {
    if (k > 0) text += ',';
    text += R"({"text":")" + body + R"(","id":"m)" + std::to_string(k) + R"("})";
  }
  text += R"(],"access_token":"t"})";
  for (std::size_t d = levels - 1; d >= 1; --d) text += R"(,"level":)" + std::to_string(d) + "}";
  return text;
}

// A page-bound reply written as text in key order (base/json_text.h): 16 MB nested 1 and 500 levels deep,
// keys reversed at every level. Counters: the reply's size and the bytes the writer moved to put members
// in order, per byte of the reply.
void JsonTextNestedReversed(benchmark::State& state) {
  const std::string text = nested_reversed_reply(16'000'000, static_cast<std::size_t>(state.range(0)));
  std::size_t reordered = 0;
  for (auto _ : state) {
    kivra::JsonTextWriter writer(kTokenKeys);
    auto written = writer.write(text) ? writer.finish() : std::nullopt;
    if (!written) return state.SkipWithError("the text was refused");
    benchmark::DoNotOptimize(written->view().data());
    reordered = writer.reordered_bytes();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["reply_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["copied_per_byte"] = static_cast<double>(reordered) / static_cast<double>(text.size());
}
BENCHMARK(JsonTextNestedReversed)->ArgName("levels")->Arg(1)->Arg(500)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same replies through the value path: parsed, sorted at every depth, token keys removed, written.
void JsonValueNestedReversed(benchmark::State& state) {
  const std::string text = nested_reversed_reply(16'000'000, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto value = kivra::parse_json(text);
    if (!value) return state.SkipWithError("the text was refused");
    kivra::sort_keys_deep(*value);
    kivra::remove_keys_deep(*value, kTokenKeys);
    benchmark::DoNotOptimize(kivra::serialize_compact(*value));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(JsonValueNestedReversed)->ArgName("levels")->Arg(1)->Arg(500)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
