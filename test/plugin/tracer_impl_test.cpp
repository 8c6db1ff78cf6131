/*
 * Tests TracerImpl through its OpenTracing interface: injection and extraction with text-map,
 * HTTP-header, stream and custom carriers, error codes for refused contexts and throwing carriers,
 * header capture tied to the sensor's header key set, and the tracer's lifetime under its spans.
 * Each test builds a TracerHarness, which supplies the tracer, a recording sensor whose raw
 * records and parsed batch the tests inspect, and a log capture. Extracted contexts are cast with
 * own to this system's SpanContext so their ids, level, baggage and captured headers can be
 * checked. The file-scope carriers either record which tracer called them or throw, to drive the
 * error paths.
 */
#include "plugin/tracer_impl.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/foreign_context.h"
#include "support/header_carrier.h"
#include "support/recording_sensor.h"
#include "tracing/header_key_set.h"
#include "tracing/propagation.h"
#include "tracing/span_context.h"

namespace vostrel {
namespace {

using test::Headers;
using test::HttpHeadersCarrier;
using test::TextMapCarrier;
using test::TracerHarness;

using test::ForeignContext;

// Casting by reference throws std::bad_cast when the context is not this system's SpanContext, so
// a wrong type fails the test instead of being read.
const SpanContext& own(const opentracing::SpanContext& context) { return dynamic_cast<const SpanContext&>(context); }

// A context of another tracer is refused with invalid_span_context_error and nothing is written.
TEST(TracerImpl, InjectRefusesForeignContext) {
  TracerHarness h;
  const ForeignContext foreign;
  TextMapCarrier textMap;
  HttpHeadersCarrier http;
  std::ostringstream stream;
  // All three calls run before any check, so every carrier kind is exercised even if an earlier
  // result is wrong.
  const opentracing::expected<void> results[] = {h.tracer->Inject(foreign, textMap), h.tracer->Inject(foreign, http),
                                                 h.tracer->Inject(foreign, stream)};
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), opentracing::invalid_span_context_error);
  }
  // Empty carriers show the refusal happens before anything is written.
  EXPECT_TRUE(textMap.headers().empty());
  EXPECT_TRUE(http.headers().empty());
  EXPECT_TRUE(stream.str().empty());
}

// A span's context survives injection and extraction through each carrier kind.
TEST(TracerImpl, RoundTripsContextThroughEveryCarrier) {
  TracerHarness h;
  auto span = h.tracer->StartSpan("op");
  span->SetBaggageItem("Key", "value");

  TextMapCarrier textMap;
  ASSERT_TRUE(h.tracer->Inject(span->context(), textMap));
  HttpHeadersCarrier http;
  ASSERT_TRUE(h.tracer->Inject(span->context(), http));
  std::stringstream stream;
  ASSERT_TRUE(h.tracer->Inject(span->context(), stream));

  auto fromTextMap = h.tracer->Extract(textMap);
  // The cast selects the HTTP-header overload of Extract, so that path is tested rather than the
  // text-map one.
  auto fromHttp = h.tracer->Extract(static_cast<const opentracing::HTTPHeadersReader&>(http));
  auto fromStream = h.tracer->Extract(stream);
  for (auto* extracted : {&fromTextMap, &fromHttp, &fromStream}) {
    ASSERT_TRUE(*extracted);
    ASSERT_NE(extracted->value(), nullptr);
    EXPECT_TRUE(own(*extracted->value()) == own(span->context()));
  }
}

// A stream context from the wire brings only the extra fields this system sends: any other would
// become a member of every descendant's record beside, and in place of, its own "t", "s" or "d".
TEST(TracerImpl, StreamExtractionKeepsOnlyKnownExtraFields) {
  TracerHarness h;
  std::stringstream stream;
  // Writes a wire context with ids 1 and 2, a true flag, no baggage and five extra fields; "t" and
  // "d" collide with members the tracer writes itself, while "crid", "crtp" and "sy" are the ones
  // it passes on.
  ASSERT_TRUE(injectSpanContext(stream, 1, 2, true, {},
                                {{"t", "forged"}, {"d", "0"}, {"crid", "abc"}, {"crtp", "web"}, {"sy", "true"}}));
  const auto extracted = h.tracer->Extract(stream);
  ASSERT_TRUE(extracted && *extracted);
  opentracing::StartSpanOptions options;
  options.references.emplace_back(opentracing::SpanReferenceType::ChildOfRef, extracted->get());
  h.tracer->StartSpanWithOptions("child", options)->Finish();

  // Numbers in "t" and "d" show the wire's string values were dropped, while the three known
  // fields reach the child's record unchanged.
  const auto record = h.batch().at(0);
  EXPECT_TRUE(record["t"].is_number());
  EXPECT_TRUE(record["d"].is_number());
  EXPECT_EQ(record["crid"], "abc");
  EXPECT_EQ(record["crtp"], "web");
  EXPECT_EQ(record["sy"], true);
  const std::string raw = h.sensor->records().at(0);
  // A second "t" member in the raw text would be collapsed by a JSON parser, so only a search of
  // the raw record shows it is absent.
  EXPECT_EQ(raw.find("\"t\":", raw.find("\"t\":") + 1), std::string::npos) << raw;
}

// HTTP extraction captures the headers of the sensor's current header set, and none before there is one.
TEST(TracerImpl, CapturesHeadersOnlyWithHeaderSet) {
  TracerHarness h;
  // Per the checks below, these headers carry trace id 1, span id 2, a level of "0" and a baggage
  // item "k"; "X-User" is an ordinary header that only a header key set can capture.
  const HttpHeadersCarrier http(Headers{{"X-VOSTREL-T", "1"},
                                        {"X-VOSTREL-S", "2"},
                                        {"X-VOSTREL-L", "0"},
                                        {"X-VOSTREL-B-k", "v"},
                                        {"X-User", "bob"}});
  auto before = h.tracer->Extract(static_cast<const opentracing::HTTPHeadersReader&>(http));
  ASSERT_TRUE(before && *before);
  const auto& plain = own(**before);
  EXPECT_EQ(plain.traceId(), 1u);
  EXPECT_EQ(plain.spanId(), 2u);
  EXPECT_FALSE(plain.level());
  EXPECT_TRUE(plain.capturedHeaders().empty());
  StringMap baggage;
  // ForeachBaggageItem stops when the callback returns false, so a repeated key would end the walk
  // early.
  plain.ForeachBaggageItem([&](const std::string& k, const std::string& v) { return baggage.emplace(k, v).second; });
  EXPECT_EQ(baggage, (StringMap{{"k", "v"}}));

  // The set names "X-USER" yet captures "X-User" under the key "x-user": matching ignores case and
  // captured keys come back lower-cased.
  h.sensor->setHeaderKeySet(std::make_shared<HeaderKeySet>(std::vector<std::string>{"X-USER"}));
  auto after = h.tracer->Extract(static_cast<const opentracing::HTTPHeadersReader&>(http));
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(own(**after).capturedHeaders(), (StringMap{{"x-user", "bob"}}));

  // Text maps never capture.
  const TextMapCarrier textMap(http.headers());
  auto fromTextMap = h.tracer->Extract(textMap);
  ASSERT_TRUE(fromTextMap && *fromTextMap);
  EXPECT_TRUE(own(**fromTextMap).capturedHeaders().empty());
}

// A carrier without context headers gives a successful null context.
TEST(TracerImpl, ExtractsNullFromCarrierWithoutContext) {
  TracerHarness h;
  const Headers unrelated{{"Host", "example"}};
  std::istringstream stream;
  // A carrier with no context headers, and an empty stream, each give a successful result holding
  // a null pointer rather than an error.
  const opentracing::expected<std::unique_ptr<opentracing::SpanContext>> results[] = {
      h.tracer->Extract(TextMapCarrier(unrelated)),
      h.tracer->Extract(static_cast<const opentracing::HTTPHeadersReader&>(HttpHeadersCarrier(unrelated))),
      h.tracer->Extract(stream)};
  for (const auto& result : results) {
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, nullptr);
  }
}

// A text-map reader whose ForeachKey always throws: std::bad_alloc when built with true,
// std::runtime_error otherwise.
class ThrowingReader final : public opentracing::TextMapReader {
 public:
  explicit ThrowingReader(bool outOfMemory) : outOfMemory_(outOfMemory) {}
  opentracing::expected<void> ForeachKey(
      std::function<opentracing::expected<void>(opentracing::string_view, opentracing::string_view)>)
      const override {
    if (outOfMemory_) throw std::bad_alloc();
    throw std::runtime_error("carrier broke");
  }

 private:
  bool outOfMemory_;
};

// Text carriers without a level header give a recorded context, whose children are reported.
TEST(TracerImpl, ExtractsLevelOnWithoutLevelHeader) {
  TracerHarness h;
  // Only trace and span ids are present; the absent level header yields level() true, so both
  // children are reported and two records result.
  const Headers ids{{"X-VOSTREL-T", "1"}, {"X-VOSTREL-S", "2"}};
  auto fromTextMap = h.tracer->Extract(TextMapCarrier(ids));
  auto fromHttp = h.tracer->Extract(static_cast<const opentracing::HTTPHeadersReader&>(HttpHeadersCarrier(ids)));
  for (auto* extracted : {&fromTextMap, &fromHttp}) {
    ASSERT_TRUE(*extracted && **extracted);
    EXPECT_TRUE(own(***extracted).level());
    h.tracer->StartSpan("child", {opentracing::ChildOf(extracted->value().get())})->Finish();
  }
  EXPECT_EQ(h.sensor->records().size(), 2u);
}

// Extraction errors come back as codes: the routine's own, ENOMEM, or invalid_carrier_error for a throwing carrier.
TEST(TracerImpl, ReportsExtractionFailuresAsCodes) {
  TracerHarness h;
  // A trace id without a span id is rejected as corrupted.
  const auto corrupted = h.tracer->Extract(TextMapCarrier(Headers{{"X-VOSTREL-T", "1"}}));
  const auto outOfMemory = h.tracer->Extract(ThrowingReader(true));
  const auto broken = h.tracer->Extract(ThrowingReader(false));
  ASSERT_FALSE(corrupted);
  EXPECT_EQ(corrupted.error(), opentracing::span_context_corrupted_error);
  ASSERT_FALSE(outOfMemory);
  EXPECT_EQ(outOfMemory.error(), std::make_error_code(std::errc::not_enough_memory));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), opentracing::invalid_carrier_error);
  // None of the three failures writes a log line; they surface only as codes.
  EXPECT_TRUE(h.log.lines().empty());
}

// A span keeps its tracer alive after the host has let go of it.
TEST(TracerImpl, SpanKeepsTracerAlive) {
  TracerHarness h;
  // The weak pointer watches the tracer without owning it: once the harness resets its pointer the
  // span is the only owner, and resetting the span lets the tracer expire.
  std::weak_ptr<TracerImpl> weak = h.tracer;
  auto span = h.tracer->StartSpan("op");
  h.tracer.reset();
  EXPECT_FALSE(weak.expired());
  span->Finish();
  EXPECT_EQ(h.sensor->records().size(), 1u);
  span.reset();
  EXPECT_TRUE(weak.expired());
}

// Close flushes nothing and changes nothing: spans finished afterwards are still reported.
TEST(TracerImpl, CloseLeavesReportingAlone) {
  TracerHarness h;
  auto open = h.tracer->StartSpan("open");
  h.tracer->StartSpan("before")->Finish();
  // Close runs with one span finished and one still open; the open span and one started afterwards
  // both still reach the sensor, for three records.
  h.tracer->Close();
  EXPECT_EQ(h.sensor->records().size(), 1u);
  open->Finish();
  h.tracer->StartSpan("after")->Finish();
  EXPECT_EQ(h.sensor->records().size(), 3u);
}

// A carrier that records which tracer called it; Inject fails with operation_not_supported and
// Extract returns a fixed context with trace id 3, so the test sees the tracer pass itself and
// hand results back unchanged.
class CustomCarrier final : public opentracing::CustomCarrierWriter, public opentracing::CustomCarrierReader {
 public:
  opentracing::expected<void> Inject(const opentracing::Tracer& tracer,
                                     const opentracing::SpanContext&) const override {
    injectedBy = &tracer;
    return opentracing::make_unexpected(std::make_error_code(std::errc::operation_not_supported));
  }
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::Tracer& tracer) const override {
    extractedBy = &tracer;
    return std::unique_ptr<opentracing::SpanContext>(new ImmutableSpanContext(3, 4, true, {}, {}));
  }
  // Mutable because Inject and Extract are const overrides yet must record their caller.
  mutable const opentracing::Tracer* injectedBy = nullptr;
  mutable const opentracing::Tracer* extractedBy = nullptr;
};

// Custom carriers run their own injection and extraction with this tracer; results pass unchanged.
TEST(TracerImpl, LetsCustomCarriersPropagate) {
  TracerHarness h;
  CustomCarrier carrier;
  auto span = h.tracer->StartSpan("op");
  const auto injected = h.tracer->Inject(span->context(), static_cast<const opentracing::CustomCarrierWriter&>(carrier));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), std::make_error_code(std::errc::operation_not_supported));
  EXPECT_EQ(carrier.injectedBy, h.tracer.get());

  const auto extracted = h.tracer->Extract(static_cast<const opentracing::CustomCarrierReader&>(carrier));
  ASSERT_TRUE(extracted && *extracted);
  EXPECT_EQ(own(**extracted).traceId(), 3u);
  EXPECT_EQ(carrier.extractedBy, h.tracer.get());
}

// Both directions throw through fail, std::bad_alloc or std::runtime_error according to the
// constructor flag.
class ThrowingCustomCarrier final : public opentracing::CustomCarrierWriter, public opentracing::CustomCarrierReader {
 public:
  explicit ThrowingCustomCarrier(bool outOfMemory) : outOfMemory_(outOfMemory) {}
  opentracing::expected<void> Inject(const opentracing::Tracer&, const opentracing::SpanContext&) const override {
    return fail<void>();
  }
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(const opentracing::Tracer&) const override {
    return fail<std::unique_ptr<opentracing::SpanContext>>();
  }

 private:
  // The return type only fits each override; both branches throw, so nothing is returned.
  template <class T>
  opentracing::expected<T> fail() const {
    if (outOfMemory_) throw std::bad_alloc();
    throw std::runtime_error("carrier broke");
  }
  bool outOfMemory_;
};

// A custom carrier that throws gives ENOMEM when memory ran out, else invalid_carrier_error.
TEST(TracerImpl, ReportsThrowingCustomCarriersAsCodes) {
  TracerHarness h;
  auto span = h.tracer->StartSpan("op");
  for (const bool outOfMemory : {true, false}) {
    SCOPED_TRACE(outOfMemory);
    const std::error_code expected =
        outOfMemory ? std::make_error_code(std::errc::not_enough_memory) : opentracing::invalid_carrier_error;
    const ThrowingCustomCarrier carrier(outOfMemory);
    const auto injected =
        h.tracer->Inject(span->context(), static_cast<const opentracing::CustomCarrierWriter&>(carrier));
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error(), expected);
    const auto extracted = h.tracer->Extract(static_cast<const opentracing::CustomCarrierReader&>(carrier));
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error(), expected);
  }
}

// A tracer that no shared pointer owns cannot start spans: one error line and no span.
TEST(TracerImpl, StartSpanWithoutOwnerLogsAndReturnsNull) {
  test::LogCapture log;
  // Built on the stack, not through make_shared, so no shared pointer owns this tracer.
  const TracerImpl unowned(log.logger(), std::make_shared<test::RecordingSensor>());
  EXPECT_EQ(unowned.StartSpan("op"), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  // rfind from position 0 matches only at the start, so this checks the prefix of the single line.
  EXPECT_EQ(log.lines()[0].rfind("Error: StartSpanWithOptions failed: ", 0), 0u);
}

}  // namespace
}  // namespace vostrel
