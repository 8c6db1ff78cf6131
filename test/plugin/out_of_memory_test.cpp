// The request path when memory runs out: every allocation of a request's
// spans is made to fail in turn, once and from then on, both C++'s and
// libevent's. Every OpenTracing call the host makes is noexcept, so a throw
// that escapes would end the host; and a span that is recorded at all must
// still be a whole record.

#include <event2/event.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/secret_filter.h"
#include "plugin/tracer_impl.h"
#include "support/header_carrier.h"
#include "support/recording_sensor.h"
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

bool allocationFails() noexcept {
  if (exempt) return false;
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

void* eventMalloc(std::size_t size) { return allocate(size); }
void* eventRealloc(void* pointer, std::size_t size) { return allocationFails() ? nullptr : std::realloc(pointer, size); }

// libevent takes its allocator before it allocates anything.
const bool eventAllocatorSet = [] {
  event_set_mem_functions(eventMalloc, eventRealloc, std::free);
  return true;
}();

}  // namespace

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

// Fails the n-th allocation of each request, once and for good, for every n
// the request makes; afterwards a request traces as it would have.
TEST(OutOfMemory, EveryFailedAllocationOfARequestLeavesTheHostRunning) {
  const test::LogCapture log;
  const auto sensor = std::make_shared<KeepingSensor>();
  const auto tracer = std::make_shared<TracerImpl>(log.logger(), sensor);

  allocationCount = 0;
  traceRequest(*tracer);
  const long allocations = allocationCount;
  ASSERT_GT(allocations, 20);
  ASSERT_EQ(sensor->keeping().take().size(), 2u);

  for (bool forGood : {false, true}) {
    for (long n = 0; n <= allocations; ++n) {
      SCOPED_TRACE(testing::Message() << (forGood ? "from allocation " : "allocation ") << n);
      failingForGood = forGood;
      allowedAllocations = n;
      traceRequest(*tracer);
      allowedAllocations = -1;
      // A span is whole or absent.
      for (const auto& record : sensor->keeping().take()) {
        EXPECT_TRUE(nlohmann::json::accept(test::frameBatch({record}, test::spanTail(4711, "uuid")))) << record;
      }
    }
  }
  traceRequest(*tracer);
  EXPECT_EQ(sensor->keeping().take().size(), 2u);
}

}  // namespace
}  // namespace vostrel
