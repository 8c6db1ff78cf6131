// When memory runs out. On the request path every allocation of a request's
// spans is made to fail in turn, once and from then on, both C++'s and
// libevent's: every OpenTracing call the host makes is noexcept, so a throw
// that escapes would end the host, and a span that is recorded at all must
// still be a whole record. Log lines must stay whole. The sensor's thread is
// starved of memory for a while and must find its way back to the agent.

#include <dlfcn.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/secret_filter.h"
#include "agent_simulator/agent_simulator.h"
#include "plugin/tracer_factory.h"
#include "plugin/tracer_impl.h"
#include "runtime/sensor_impl.h"
#include "support/child_process.h"
#include "support/descriptors.h"
#include "support/header_carrier.h"
#include "support/network_guard.h"
#include "support/process_threads.h"
#include "support/recording_sensor.h"
#include "support/sensor_options.h"
#include "support/stderr_capture.h"
#include "tracing/header_key_set.h"

namespace {

// Allocations on this thread still allowed before they fail; negative when
// nothing is to fail.
thread_local long allowedAllocations = -1;
// Whether the allocations after the first failed one fail as well.
thread_local bool failingForGood = false;
// Set while the test's own bookkeeping allocates.
thread_local bool exempt = false;
thread_local long allocationCount = 0;

// For the sensor's loop thread: fail every n-th of its allocations (1: all
// of them), none while 0.
std::atomic<long> loopThreadFailsEvery{0};
std::atomic<long> loopThreadAllocations{0};

bool onLoopThread() noexcept {
  char name[16] = {};
  prctl(PR_GET_NAME, name);
  return std::strcmp(name, vostrel::SensorImpl::threadName) == 0;
}

// libevent's own allocations on the loop thread are spared, except in calls
// that fail cleanly (below): libevent 2.1 crashes on some of its failures
// (evhttp_connection_base_new and evhttp_request_new free what they have half
// built).
thread_local bool libeventMayFail = false;

bool allocationFails(bool byLibevent = false) noexcept {
  if (exempt) return false;
  if (const long every = loopThreadFailsEvery.load(std::memory_order_relaxed);
      every > 0 && !byLibevent && onLoopThread()) {
    return loopThreadAllocations.fetch_add(1) % every == 0;
  }
  ++allocationCount;
  if (allowedAllocations < 0) return false;
  if (allowedAllocations > 0) {
    --allowedAllocations;
    return false;
  }
  if (!failingForGood) allowedAllocations = -1;
  return true;
}

void* allocate(std::size_t size) noexcept { return allocationFails() ? nullptr : std::malloc(size == 0 ? 1 : size); }

void* allocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (allocationFails()) return nullptr;
  const auto align = static_cast<std::size_t>(alignment);
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

void* eventMalloc(std::size_t size) { return allocationFails(!libeventMayFail) ? nullptr : std::malloc(size); }
void* eventRealloc(void* pointer, std::size_t size) {
  return allocationFails(!libeventMayFail) ? nullptr : std::realloc(pointer, size);
}

// Whether a return address lies in this executable, which holds our code,
// rather than in libevent or another library.
bool fromThisExecutable(const void* address) noexcept {
  static const void* const executable = [] {
    Dl_info info{};
    return dladdr(reinterpret_cast<const void*>(&fromThisExecutable), &info) != 0 ? info.dli_fbase : nullptr;
  }();
  Dl_info info{};
  return dladdr(address, &info) != 0 && info.dli_fbase == executable;
}

// libevent takes its allocator before it allocates anything.
const bool eventAllocatorSet = [] {
  event_set_mem_functions(eventMalloc, eventRealloc, std::free);
  return true;
}();

}  // namespace

// Interposed for this executable: libevent calls that fail cleanly when they
// cannot allocate. Made by our code, their allocations may fail on a starved
// loop thread as ours do; made by libevent itself, they are spared.
#define FAIL_AS_OURS_DO(name, ...)                                                         \
  static const auto real = reinterpret_cast<decltype(&name)>(dlsym(RTLD_NEXT, #name)); \
  const bool was = libeventMayFail;                                                        \
  libeventMayFail = fromThisExecutable(__builtin_return_address(0));                       \
  const auto result = real(__VA_ARGS__);                                                   \
  libeventMayFail = was;                                                                   \
  return result

extern "C" {
int event_base_once(event_base* base, evutil_socket_t fd, short events, event_callback_fn callback, void* arg,
                    const timeval* timeout) {
  FAIL_AS_OURS_DO(event_base_once, base, fd, events, callback, arg, timeout);
}
evbuffer* evbuffer_new() { FAIL_AS_OURS_DO(evbuffer_new); }
int evbuffer_add(evbuffer* buffer, const void* data, size_t length) {
  FAIL_AS_OURS_DO(evbuffer_add, buffer, data, length);
}
int evbuffer_add_buffer(evbuffer* to, evbuffer* from) { FAIL_AS_OURS_DO(evbuffer_add_buffer, to, from); }
int evbuffer_add_reference(evbuffer* buffer, const void* data, size_t length,
                           evbuffer_ref_cleanup_cb cleanup, void* cleanupArg) {
  FAIL_AS_OURS_DO(evbuffer_add_reference, buffer, data, length, cleanup, cleanupArg);
}
int evbuffer_prepend(evbuffer* buffer, const void* data, size_t length) {
  FAIL_AS_OURS_DO(evbuffer_prepend, buffer, data, length);
}
int evhttp_add_header(evkeyvalq* headers, const char* key, const char* value) {
  FAIL_AS_OURS_DO(evhttp_add_header, headers, key, value);
}
}

// These are the allocator: new and delete are malloc and free here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* p = allocateAligned(size, alignment)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace vostrel {
namespace {

using test::Headers;
using test::HttpHeadersCarrier;
using test::TextMapCarrier;

// Keeps each record's text, with its own allocations exempt.
class KeepingRecorder final : public Recorder {
 public:
  bool record(ByteBuffer& buffer) noexcept override {
    exempt = true;
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(buffer.toString());
    exempt = false;
    buffer.reset();
    return true;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(records_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> records_;
};

class KeepingSensor final : public Sensor {
 public:
  KeepingSensor()
      : headerKeys_(std::make_shared<HeaderKeySet>(std::vector<std::string>{"X-Request-Id"})),
        filter_(std::make_shared<SecretFilter>("contains-ignore-case",
                                               std::vector<std::string>{"key", "pass", "secret"})) {}
  Recorder& recorder() noexcept override { return recorder_; }
  std::shared_ptr<const HeaderKeySet> headerKeySet() const noexcept override { return headerKeys_; }
  std::shared_ptr<const SecretFilter> secretFilter() const noexcept override { return filter_; }
  KeepingRecorder& keeping() noexcept { return recorder_; }

 private:
  KeepingRecorder recorder_;
  std::shared_ptr<const HeaderKeySet> headerKeys_;
  std::shared_ptr<const SecretFilter> filter_;
};

// The host's own allocations around the calls do not fail: what fails is
// ours, or a carrier's that we call.
class Exempt {
 public:
  Exempt() noexcept : was_(exempt) { exempt = true; }
  ~Exempt() { exempt = was_; }
  Exempt(const Exempt&) = delete;
  Exempt& operator=(const Exempt&) = delete;

 private:
  bool was_;
};

// What a proxy does for one request, with every kind of call the host can
// make on its spans and contexts.
struct Request {
  Request() {
    const Exempt hostSide;
    incoming.emplace(Headers{{"host", "shop"},
                             {"x-vostrel-t", "1d3f5a7b9c2e4f60"},
                             {"x-vostrel-s", "0a1b2c3d4e5f6071"},
                             {"x-vostrel-l", "1"},
                             {"x-request-id", "7f1c2e"},
                             {"ot-baggage-user", "alice"}});
    outgoing.emplace();
    textMap.emplace();
    binary.emplace();
    nested = opentracing::Values{1, "two", opentracing::Dictionary{{"three", 3.0}}};
    options.tags.emplace_back("component", "nginx");
    finish.log_records.push_back({opentracing::SystemClock::now(), {{"late", "entry"}}});
  }
  ~Request() {
    const Exempt hostSide;
    incoming.reset();
    outgoing.reset();
    textMap.reset();
    binary.reset();
    nested = nullptr;
    options = {};
    childOptions = {};
    finish = {};
  }

  std::optional<HttpHeadersCarrier> incoming;
  std::optional<HttpHeadersCarrier> outgoing;
  std::optional<TextMapCarrier> textMap;
  std::optional<std::stringstream> binary;
  opentracing::Value nested;
  opentracing::StartSpanOptions options;
  opentracing::StartSpanOptions childOptions;
  opentracing::FinishSpanOptions finish;
};

void traceRequest(const opentracing::Tracer& tracer) {
  Request request;
  auto extracted = tracer.Extract(static_cast<const opentracing::HTTPHeadersReader&>(*request.incoming));
  if (extracted && *extracted) {
    const Exempt hostSide;
    request.options.references.emplace_back(opentracing::SpanReferenceType::ChildOfRef, extracted->get());
  }

  auto server = tracer.StartSpanWithOptions("server", request.options);
  if (!server) return;
  server->SetTag("http.url", "/cart?item=4&api_key=s3cr3t&page=2");
  server->SetTag("http.method", "GET");
  server->SetTag("http.status_code", 200);
  server->SetTag("ratio", 0.5);
  server->SetTag("nested", request.nested);
  server->SetBaggageItem("tenant", "blue");
  (void)server->BaggageItem("user");
  server->context().ForeachBaggageItem([](const std::string&, const std::string&) { return true; });
  server->Log({{"event", "upstream chosen"}, {"peer", "10.0.0.1"}});
  server->Log(opentracing::SystemClock::now(), {{"event", "timed"}});
  server->SetOperationName("GET /cart");

  {
    const Exempt hostSide;
    request.childOptions.references.emplace_back(opentracing::SpanReferenceType::ChildOfRef, &server->context());
  }
  auto upstream = tracer.StartSpanWithOptions("upstream", request.childOptions);
  if (upstream) {
    (void)tracer.Inject(upstream->context(), static_cast<const opentracing::HTTPHeadersWriter&>(*request.outgoing));
    (void)tracer.Inject(upstream->context(), *request.textMap);
    if (tracer.Inject(upstream->context(), *request.binary)) (void)tracer.Extract(*request.binary);
    auto clone = upstream->context().Clone();
    (void)upstream->context().ToTraceID();
    (void)upstream->context().ToSpanID();
    upstream->SetTag("sampling.priority", 1);
    upstream->FinishWithOptions(request.finish);
  }
  // The server span finishes in its destructor.
}

// Runs a request as often as it allocates, twice over: with its n-th
// allocation failing, then with every allocation from the n-th on failing.
// afterEach runs after each of them, with nothing failing.
void failEachAllocation(const opentracing::Tracer& tracer, const std::function<void()>& afterEach) {
  allocationCount = 0;
  traceRequest(tracer);
  const long allocations = allocationCount;
  ASSERT_GT(allocations, 20);
  afterEach();
  for (bool forGood : {false, true}) {
    for (long n = 0; n <= allocations; ++n) {
      SCOPED_TRACE(testing::Message() << (forGood ? "from allocation " : "allocation ") << n);
      failingForGood = forGood;
      allowedAllocations = n;
      traceRequest(tracer);
      allowedAllocations = -1;
      afterEach();
    }
  }
}

// Quiet: lines logged as memory runs out would only clutter the output.
TracerOptions quickOptions(uint16_t agentPort) {
  TracerOptions options = test::shortDelayOptions(agentPort);
  options.log_level = LogLevel::off;
  return options;
}

// No exception reaches the host and every recorded span is whole; a
// request afterwards traces as it would have.
TEST(OutOfMemory, EveryFailedAllocationOfARequestLeavesTheHostRunning) {
  const test::LogCapture log;
  const auto sensor = std::make_shared<KeepingSensor>();
  const auto tracer = std::make_shared<TracerImpl>(log.logger(), sensor);
  std::size_t recorded = 0;
  failEachAllocation(*tracer, [&] {
    for (const auto& record : sensor->keeping().take()) {
      ++recorded;
      EXPECT_TRUE(nlohmann::json::accept(test::frameBatch({record}, test::spanTail(4711, "uuid")))) << record;
    }
  });
  EXPECT_GT(recorded, 2u);
  traceRequest(*tracer);
  EXPECT_EQ(sensor->keeping().take().size(), 2u);
}

// The same through the process's sensor, whose queue and spare buffers are
// on the request path: the agent receives whole batches only, and then the
// spans of the next request.
TEST(OutOfMemory, EveryFailedAllocationOfARequestToTheSensor) {
  if (!test::requirePrivateNetwork()) return;
  sim::AgentSimulator simulator;
  const auto tracer = createTracer(quickOptions(simulator.port()));
  failEachAllocation(*tracer, [] {});
  traceRequest(*tracer);
  std::size_t before = 0;
  ASSERT_TRUE(test::pollUntil(
      [&] {
        const std::size_t now = simulator.spans().size();
        const bool settled = now == before && now > 0;
        before = now;
        return settled;
      },
      std::chrono::seconds(20)));
  tracer->StartSpan("last")->Finish();
  EXPECT_TRUE(simulator.waitForSpansNamed("last", 1, std::chrono::seconds(20)));
  EXPECT_TRUE(simulator.violations().empty()) << simulator.violations().front();
}

// MakeTracer with each of its allocations failing in turn: the host gets a
// tracer or an error code, never a crash, and nothing is left behind.
TEST(OutOfMemory, EveryFailedAllocationOfMakeTracer) {
  if (!test::requirePrivateNetwork()) return;
  const int base = test::baselineThreadCount();
  const char* const configuration = R"({"service":"shop","agent_port":9,"log_level":"off"})";
  TracerFactory factory;
  std::string message;
  allocationCount = 0;
  ASSERT_TRUE(factory.MakeTracer(configuration, message));
  ASSERT_TRUE(test::threadCountSettlesAt(base));
  const std::set<int> descriptors = test::openDescriptors();
  const long allocations = allocationCount;
  for (bool forGood : {false, true}) {
    for (long n = 0; n <= allocations; ++n) {
      SCOPED_TRACE(testing::Message() << (forGood ? "from allocation " : "allocation ") << n);
      failingForGood = forGood;
      allowedAllocations = n;
      auto tracer = factory.MakeTracer(configuration, message);
      allowedAllocations = -1;
      if (!tracer) {
        const std::error_code error = tracer.error();
        EXPECT_TRUE(error == std::error_code(ENOMEM, std::generic_category()) ||
                    error == std::error_code(EIO, std::generic_category()))
            << error.message() << ": " << message;
      } else {
        tracer->reset();
      }
      EXPECT_TRUE(test::threadCountSettlesAt(base));
      EXPECT_EQ(test::openDescriptors(), descriptors);
    }
  }
}

// Every log line is whole, its message at worst cut short: a line written in
// part would glue the next line onto it.
TEST(OutOfMemory, LogLinesStayWhole) {
  const test::StderrCapture captured;
  const Logger logger;
  const std::string message = "discovery failed: 42 " + std::string(300, 'x');
  allocationCount = 0;
  logger.log(LogLevel::error, "discovery failed: ", 42, ' ', std::string_view(message).substr(21));
  const long allocations = allocationCount;
  for (bool forGood : {false, true}) {
    for (long n = 0; n <= allocations; ++n) {
      failingForGood = forGood;
      allowedAllocations = n;
      logger.log(LogLevel::error, "discovery failed: ", 42, ' ', std::string_view(message).substr(21));
      allowedAllocations = -1;
    }
  }
  const std::string text = captured.text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::istringstream lines(text);
  const std::regex whole(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}, \d+ \[lvs\] Error: (.*))");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
    EXPECT_EQ(message.rfind(match[1].str(), 0), 0u) << line;
  }
}

// The sensor's thread runs out of memory, now and then and then for every
// allocation, while it discovers the agent and while it posts spans: spans
// are lost, the host is not, and once memory is back spans reach the agent
// again.
TEST(OutOfMemory, SensorThreadRecoversWhenMemoryIsBack) {
  using namespace std::chrono_literals;
  if (!test::requirePrivateNetwork()) return;
  sim::AgentSimulator simulator;
  auto tracer = createTracer(quickOptions(simulator.port()));
  const auto starve = [&] {
    for (long every : {7, 3, 2, 1}) {
      loopThreadFailsEvery = every;
      for (const auto end = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < end;) {
        tracer->StartSpan("starved")->Finish();
        std::this_thread::sleep_for(5ms);
      }
    }
    loopThreadFailsEvery = 0;
  };

  starve();  // from the start: discovery
  tracer->StartSpan("after a starved discovery")->Finish();
  EXPECT_TRUE(simulator.waitForSpansNamed("after a starved discovery", 1, 20s));
  starve();  // connected: batches and posts
  tracer->StartSpan("after starved posts")->Finish();
  EXPECT_TRUE(simulator.waitForSpansNamed("after starved posts", 1, 20s));
  EXPECT_TRUE(simulator.violations().empty()) << simulator.violations().front();
}

// A forked child that releases the sensor it inherited while no allocation
// succeeds gives it up all the same, and lives on.
TEST(OutOfMemory, ForkedChildReleasesInheritedSensorWithoutMemory) {
#ifdef VOSTREL_FORK_UNSAFE_RUNTIME
  GTEST_SKIP() << "the sanitizer's runtime can leave its own locks held in a child forked from busy threads";
#endif
  using namespace std::chrono_literals;
  if (!test::requirePrivateNetwork()) return;
  // Nothing listens there: the sensor only tries to connect.
  auto sensor = std::make_shared<SensorImpl>(std::make_shared<Logger>(), quickOptions(9));
  const auto status = test::runForked(
      [&] {
        allowedAllocations = 0;
        failingForGood = true;
        sensor.reset();
        allowedAllocations = -1;
        failingForGood = false;
        return 0;
      },
      10s);
  ASSERT_TRUE(status) << "the child hung";
  EXPECT_EQ(test::describeStatus(*status), "exit 0");
}

}  // namespace
}  // namespace vostrel
