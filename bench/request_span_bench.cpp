// Host-thread cost of one request span (extract, start, five tags, inject,
// finish): ours through the built plug-in, loaded as NGINX loads it, with its
// sensor running and posting to the agent simulator, next to OpenTracing's
// no-op tracer and mocktracer and Datadog's tracer (agent on a closed
// loopback port), one and two host threads. Ratios are printed at the end;
// the no-op tracer's cost (the carriers' and the interface's alone) tells how
// fast the machine runs this workload.

#include <benchmark/benchmark.h>
#include <datadog/opentracing.h>
#include <opentracing/dynamic_load.h>
#include <opentracing/mocktracer/tracer.h>
#include <opentracing/noop.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "agent_simulator/agent_simulator.h"
#include "bench_support.h"

namespace {

using vostrel::bench::Headers;

struct Contender {
  std::shared_ptr<opentracing::Tracer> tracer;
  Headers incoming;
};

// Each foreign tracer lives only through its own runs: Datadog's writer
// thread polls all the time and would take CPU from the other contenders.
std::map<std::string, Contender> contenders;
uint16_t closedPort = 0;
vostrel::sim::AgentSimulator* simulator = nullptr;

class NullRecorder : public opentracing::mocktracer::Recorder {
 public:
  void RecordSpan(opentracing::mocktracer::SpanData&&) noexcept override {}
};

void start(const char* name, std::shared_ptr<opentracing::Tracer> tracer) {
  Contender& contender = contenders[name];
  contender.tracer = std::move(tracer);
  contender.incoming = vostrel::bench::incomingHeadersFor(*contender.tracer);
}

void stop(const char* name) {
  contenders.at(name).tracer->Close();
  contenders.erase(name);
}

void startMocktracer(const benchmark::State&) {
  opentracing::mocktracer::MockTracerOptions options;
  options.recorder = std::make_unique<NullRecorder>();
  start("mocktracer", std::make_shared<opentracing::mocktracer::MockTracer>(std::move(options)));
}
void stopMocktracer(const benchmark::State&) { stop("mocktracer"); }

void startNoop(const benchmark::State&) { start("noop", opentracing::MakeNoopTracer()); }
void stopNoop(const benchmark::State&) { stop("noop"); }

void startDatadog(const benchmark::State&) {
  datadog::opentracing::TracerOptions options;
  options.service = "bench";
  options.agent_host = "127.0.0.1";
  options.agent_port = closedPort;
  options.log_func = [](datadog::opentracing::LogLevel, opentracing::string_view) {};
  start("datadog", datadog::opentracing::makeTracer(options));
}
void stopDatadog(const benchmark::State&) { stop("datadog"); }

void requestSpan(benchmark::State& state, const char* name) {
  const Contender& contender = contenders.at(name);
  const vostrel::bench::OutgoingHeaders outgoing;
  for (auto _ : state) vostrel::bench::traceRequestSpan(*contender.tracer, contender.incoming, outgoing);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(requestSpan, vostrel, "vostrel")->Threads(1)->Threads(2);

// Unpaced, the host threads finish spans faster than the sensor posts them,
// so most of them are refused at the queue's cap and their buffers come
// straight back. Paced, the sensor takes every span: each span's buffer is
// one the loop thread gave back, as in a worker whose agent keeps up. And
// each burst starts cold, after a pause, as a worker's requests do; the
// no-op tracer paced alike shows what that costs the carriers alone.
std::atomic<int64_t> pacedSpans{0};
size_t receivedBeforePaced = 0;

void startPaced(const benchmark::State&) {
  // What earlier runs left in the queue goes out within the second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  pacedSpans = 0;
  receivedBeforePaced = simulator->spans().size();
}
void stopPaced(const benchmark::State&) {
  const size_t expected = receivedBeforePaced + static_cast<size_t>(pacedSpans.load());
  simulator->waitForSpans(expected, std::chrono::seconds(3));
  const size_t received = simulator->spans().size() - receivedBeforePaced;
  std::printf("paced run: %lld spans finished, %zu received by the simulator\n",
              static_cast<long long>(pacedSpans.load()), received);
}

// Bursts of 10 spans with 1 ms between them: at most 10,000 spans a second
// per thread, fewer than the sensor takes at each 5 ms tick once the queue
// is nine tenths full, so the default cap drops none. The time of the bursts
// alone is reported; the pauses' wake-ups would otherwise count as the
// spans' CPU time.
constexpr int pacedBurst = 10;

void requestSpanPaced(benchmark::State& state, const char* name) {
  const Contender& contender = contenders.at(name);
  const vostrel::bench::OutgoingHeaders outgoing;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < pacedBurst; ++i) {
      vostrel::bench::traceRequestSpan(*contender.tracer, contender.incoming, outgoing);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  pacedSpans += state.iterations() * pacedBurst;
  state.SetItemsProcessed(state.iterations() * pacedBurst);
}
BENCHMARK_CAPTURE(requestSpanPaced, vostrel, "vostrel")
    ->Setup(startPaced)
    ->Teardown(stopPaced)
    ->UseManualTime()
    ->Iterations(2000)
    ->Threads(1)
    ->Threads(2);
BENCHMARK_CAPTURE(requestSpanPaced, noop, "noop")
    ->Setup(startNoop)
    ->Teardown(stopNoop)
    ->UseManualTime()
    ->Iterations(2000)
    ->Threads(1)
    ->Threads(2);
BENCHMARK_CAPTURE(requestSpan, noop, "noop")->Setup(startNoop)->Teardown(stopNoop)->Threads(1)->Threads(2);
BENCHMARK_CAPTURE(requestSpan, mocktracer, "mocktracer")
    ->Setup(startMocktracer)
    ->Teardown(stopMocktracer)
    ->Threads(1)
    ->Threads(2);
BENCHMARK_CAPTURE(requestSpan, datadog, "datadog")->Setup(startDatadog)->Teardown(stopDatadog)->Threads(1)->Threads(2);

// Keeps each run's CPU time per span, per thread, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        const std::string name = run.benchmark_name();
        // The paced runs report the time of their bursts, which the library
        // averages over the threads like a wall time.
        nsPerSpan[name] = name.rfind("requestSpanPaced/", 0) == 0
                              ? run.GetAdjustedRealTime() * static_cast<double>(run.threads) / pacedBurst
                              : run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nsPerSpan;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);

  vostrel::sim::AgentSimulator agentSimulator;
  simulator = &agentSimulator;
  // The shared library, not our objects linked in: a plug-in reaches its
  // thread-local data through the dynamic linker, which an executable's
  // code does not (about 200 instructions of a span).
  std::string error;
  auto plugin = opentracing::DynamicallyLoadTracingLibrary(VOSTREL_PLUGIN_PATH, error);
  if (!plugin) {
    std::fprintf(stderr, "cannot load %s: %s\n", VOSTREL_PLUGIN_PATH, error.c_str());
    return 1;
  }
  const std::string configuration = R"({"service":"bench","agent_host":"127.0.0.1","agent_port":)" +
                                    std::to_string(agentSimulator.port()) + R"(,"max_buffered_spans":1000})";
  auto tracer = plugin->tracer_factory().MakeTracer(configuration.c_str(), error);
  if (!tracer) {
    std::fprintf(stderr, "the plug-in made no tracer: %s\n", error.c_str());
    return 1;
  }
  start("vostrel", *tracer);
  // The plug-in's sensor first connects 10 s after it starts.
  if (!agentSimulator.waitForRequests("HEAD", "/com.vostrel.plugin.cpp.4711", 1, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the sensor did not get ready with the simulator\n");
    return 1;
  }
  closedPort = vostrel::bench::closedLoopbackPort();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto& ns = reporter.nsPerSpan;
  for (const char* threads : {"threads:1", "threads:2"}) {
    const std::string ours = std::string("requestSpan/vostrel/") + threads;
    if (!ns.count(ours) || ns[ours] <= 0) continue;
    std::printf("%s: vostrel %.0f ns per request span (CPU, per host thread)", threads, ns[ours]);
    for (const char* other : {"noop", "mocktracer", "datadog"}) {
      const std::string key = std::string("requestSpan/") + other + "/" + threads;
      if (ns.count(key)) std::printf("; %s %.0f ns = %.2fx ours", other, ns[key], ns[key] / ns[ours]);
    }
    std::printf("\n");
    const auto paced = [&](const char* name) {
      const std::string prefix = std::string("requestSpanPaced/") + name + "/";
      const std::string suffix = std::string("/") + threads;
      for (const auto& [key, nsPerSpan] : ns) {
        if (key.rfind(prefix, 0) == 0 && key.size() > suffix.size() &&
            key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
          return nsPerSpan;
        }
      }
      return 0.0;
    };
    if (paced("vostrel") > 0) {
      std::printf("%s: paced, every span posted: vostrel %.0f ns per request span in its burst; noop %.0f ns\n",
                  threads, paced("vostrel"), paced("noop"));
    }
  }
  size_t delivered = agentSimulator.spans().size();
  std::printf("spans the simulator received from the benchmark's sensor: %zu\n", delivered);
  stop("vostrel");
  return 0;
}
