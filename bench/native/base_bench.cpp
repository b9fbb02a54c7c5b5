// Hot paths of the base kit: media bodies pass through base64 and JSON at up to tens of MiB.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json_parse.h"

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

}  // namespace
