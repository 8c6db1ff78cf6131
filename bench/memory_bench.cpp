// Resident memory that the sensor adds to a process: idle (agent not yet
// looked for), and with the agent down while host threads keep finishing
// spans far beyond the buffer cap (must stay bounded by the cap).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"
#include "plugin/tracer_factory.h"
#include "plugin/tracer_options.h"

namespace {

vostrel::TracerOptions agentDownOptions(uint64_t connectDelay) {
  vostrel::TracerOptions options;
  options.agent_host = "127.0.0.1";
  options.agent_port = vostrel::bench::closedLoopbackPort();
  options.max_buffered_spans = 1000;
  options.connect_delay = connectDelay;
  options.lookup_retry_delay = 50000;
  return options;
}

void idleSensor(benchmark::State& state) {
  for (auto _ : state) {
    // Warm the allocator and the libraries the sensor uses, without a sensor.
    { vostrel::bench::Headers warm; }
    const long before = vostrel::bench::residentKiB();
    auto tracer = vostrel::createTracer(agentDownOptions(10000000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long after = vostrel::bench::residentKiB();
    state.counters["rss_added_KiB"] = static_cast<double>(after - before);
    tracer.reset();
  }
}

void agentDownQueueFull(benchmark::State& state) {
  for (auto _ : state) {
    auto tracer = vostrel::createTracer(agentDownOptions(1000));
    const auto incoming = vostrel::bench::incomingHeadersFor(*tracer);
    const vostrel::bench::OutgoingHeaders outgoing;
    auto produce = [&](int spans) {
      for (int i = 0; i < spans; ++i) vostrel::bench::traceRequestSpan(*tracer, incoming, outgoing);
    };
    produce(1000);
    const long atCap = vostrel::bench::residentKiB();
    produce(100000);
    const long after100k = vostrel::bench::residentKiB();
    produce(1000000);
    const long after1m = vostrel::bench::residentKiB();
    state.counters["rss_at_cap_KiB"] = static_cast<double>(atCap);
    state.counters["growth_100k_KiB"] = static_cast<double>(after100k - atCap);
    state.counters["growth_1m_KiB"] = static_cast<double>(after1m - atCap);
    tracer.reset();
  }
}

// The same with the agent down, but every request carries what a client can
// put into NGINX's default 32 KiB of request headers: three baggage headers
// and a correlation type of 8000 non-ASCII bytes each. What the full queue
// holds then is the memory a client can pin in each worker.
void agentDownHostileRequests(benchmark::State& state) {
  for (auto _ : state) {
    { vostrel::bench::Headers warm; }
    const long before = vostrel::bench::residentKiB();
    auto tracer = vostrel::createTracer(agentDownOptions(1000));
    auto incoming = vostrel::bench::incomingHeadersFor(*tracer);
    std::string value;
    for (int i = 0; i < 4000; ++i) value += "\xC3\xA9";
    for (const char* key : {"X-VOSTREL-B-a", "X-VOSTREL-B-b", "X-VOSTREL-B-c"}) incoming.Set(key, value);
    incoming.Set("X-VOSTREL-L", "1,correlationType=" + value + ";correlationId=1");
    const vostrel::bench::OutgoingHeaders outgoing;
    for (int i = 0; i < 1000; ++i) vostrel::bench::traceRequestSpan(*tracer, incoming, outgoing);
    state.counters["rss_added_at_cap_KiB"] = static_cast<double>(vostrel::bench::residentKiB() - before);
    tracer.reset();
  }
}

BENCHMARK(idleSensor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(agentDownQueueFull)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(agentDownHostileRequests)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
