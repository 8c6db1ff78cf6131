// Cost of carrying a context through request headers, per request.
#include <benchmark/benchmark.h>
#include <opentracing/propagation.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/secret_filter.h"
#include "bench_support.h"
#include "tracing/header_key_set.h"
#include "tracing/propagation.h"

namespace vostrel {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

class DiscardingWriter : public opentracing::HTTPHeadersWriter {
 public:
  opentracing::expected<void> Set(opentracing::string_view key, opentracing::string_view value) const override {
    benchmark::DoNotOptimize(key.data());
    benchmark::DoNotOptimize(value.data());
    return {};
  }
};

void BM_InjectHeaders(benchmark::State& state) {
  const DiscardingWriter writer;
  StringMap baggage;
  for (int i = 0; i < state.range(0); ++i) baggage.emplace("key" + std::to_string(i), "value");
  for (auto _ : state) benchmark::DoNotOptimize(injectSpanContext(writer, 0x1234, 0x5678, true, baggage));
}
BENCHMARK(BM_InjectHeaders)->Arg(0)->Arg(4);

void BM_ExtractHeaders(benchmark::State& state) {
  bench::Headers reader;
  for (const auto& [key, value] : Headers{{"Host", "example.com"},
                                          {"User-Agent", "curl/8.0"},
                                          {"Accept", "*/*"},
                                          {"X-VOSTREL-T", "0000000000001234"},
                                          {"X-VOSTREL-S", "0000000000005678"},
                                          {"X-VOSTREL-L", "1"}}) {
    reader.Set(key, value);
  }
  const HeaderKeySet keys({"X-Forwarded-For", "X-Request-Id"});
  for (auto _ : state) {
    uint64_t traceId = 0, spanId = 0;
    bool level = true;
    StringMap baggage, extra, captured;
    benchmark::DoNotOptimize(extractSpanContextImpl<CaseInsensitiveKeyCompare>(
        reader, traceId, spanId, level, &keys, baggage, extra, captured, CaseInsensitiveKeyCompare{}));
  }
}
BENCHMARK(BM_ExtractHeaders);

// Sixteen-byte keys of header-name characters, all with one std::hash value:
// the seed of libstdc++'s string hash is public, and its last eight-byte
// block can be solved for. Keys that a client can send as baggage headers.
std::vector<std::string> collidingKeys(std::size_t count) {
  constexpr uint64_t mul = (uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
  uint64_t inv = mul;
  for (int i = 0; i < 6; ++i) inv *= 2 - mul * inv;
  const auto shiftMix = [](uint64_t v) { return v ^ (v >> 47); };
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-";
  bool allowed[256] = {};
  for (const char* a = alphabet; *a != 0; ++a) allowed[static_cast<unsigned char>(*a)] = true;
  const uint64_t start = 0xc70f6907ull ^ (16 * mul);
  const uint64_t wanted = 0x0123456789abcdefull;  // the state after the last block
  std::vector<std::string> keys;
  unsigned char digits[8] = {};
  while (keys.size() < count) {
    for (auto& digit : digits) {
      if (++digit < 63) break;
      digit = 0;
    }
    char key[16];
    for (int i = 0; i < 8; ++i) key[i] = alphabet[digits[i]];
    uint64_t first;
    std::memcpy(&first, key, 8);
    const uint64_t state = (start ^ (shiftMix(first * mul) * mul)) * mul;
    const uint64_t second = shiftMix((state ^ (wanted * inv)) * inv) * inv;
    std::memcpy(key + 8, &second, 8);
    bool fits = true;
    for (int i = 8; i < 16; ++i) fits = fits && allowed[static_cast<unsigned char>(key[i])];
    if (fits) keys.emplace_back(key, 16);
  }
  return keys;
}

// Extraction of a request with Arg(0) baggage headers of ordinary keys
// (Arg(1) 0) or of keys crafted to share one std::hash value (Arg(1) 1).
// Time per request must grow with the header count, not with its square.
void BM_ExtractManyBaggageHeaders(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  static const std::vector<std::string> crafted = collidingKeys(1000);
  bench::Headers reader;
  reader.Set("X-VOSTREL-T", "0000000000001234");
  reader.Set("X-VOSTREL-S", "0000000000005678");
  for (std::size_t i = 0; i < count; ++i) {
    std::string key = state.range(1) != 0 ? crafted[i] : std::to_string(1000000000000000 + i);
    reader.Set("X-VOSTREL-B-" + key, "1");
  }
  for (auto _ : state) {
    uint64_t traceId = 0, spanId = 0;
    bool level = true;
    StringMap baggage, extra, captured;
    benchmark::DoNotOptimize(extractSpanContextImpl<CaseInsensitiveKeyCompare>(
        reader, traceId, spanId, level, nullptr, baggage, extra, captured, CaseInsensitiveKeyCompare{}));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_ExtractManyBaggageHeaders)
    ->ArgsProduct({{250, 1000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_RedactUrl(benchmark::State& state) {
  const SecretFilter filter("contains-ignore-case", {"key", "pass", "secret"});
  const std::string url = "/api/v1/items?user=bob&password=x&page=2&apiKey=1#top";
  for (auto _ : state) benchmark::DoNotOptimize(redactQueryString(filter, url.data(), url.size()));
}
BENCHMARK(BM_RedactUrl);

// The worst name for an agent's regex list: as long as a name gets matched,
// against patterns full of groups (Arg: how many), all of them live at every
// byte. One automaton for the list must cost no more than the patterns one
// by one did.
void BM_MatchRegexListWithGroups(benchmark::State& state) {
  std::vector<std::string> list;
  for (int64_t i = 0; i < state.range(0); ++i) list.push_back("(.)*(.)*(.)*(.)*(.)*(.)*(.)*(.)*z");
  const SecretFilter filter("regex", list);
  const std::string name(SecretFilter::maxRegexNameLength, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(filter.matches(name.data(), name.size()));
}
BENCHMARK(BM_MatchRegexListWithGroups)->Arg(1)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vostrel

BENCHMARK_MAIN();
