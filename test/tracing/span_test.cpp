#include "tracing/span.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <limits>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "support/context_visits.h"
#include "support/foreign_context.h"
#include "support/header_carrier.h"
#include "support/recording_sensor.h"
#include "tracing/identifiers.h"
#include "tracing/span_context.h"

namespace vostrel {
namespace {

using opentracing::Value;
using test::TracerHarness;
using namespace std::chrono_literals;

std::unique_ptr<opentracing::Span> startSpan(const TracerHarness& h, const opentracing::StartSpanOptions& options = {},
                                             opentracing::string_view name = "op") {
  auto span = h.tracer->StartSpanWithOptions(name, options);
  EXPECT_NE(span, nullptr);
  return span;
}

opentracing::StartSpanOptions childOf(const opentracing::SpanContext& parent) {
  opentracing::StartSpanOptions options;
  options.references.emplace_back(opentracing::SpanReferenceType::ChildOfRef, &parent);
  return options;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A value in no valid state, as a corrupted caller would pass.
Value invalidValue() {
  Value value;
  static_cast<opentracing::variant_type&>(value) = opentracing::variant_type(opentracing::util::no_init());
  return value;
}

// Finishing twice reports one record; the second finish and later changes never show.
TEST(Span, ReportsOnceWhenFinishedTwice) {
  TracerHarness h;
  auto span = startSpan(h);
  opentracing::FinishSpanOptions first, second;
  first.log_records.push_back({opentracing::SystemClock::now(), {{"first", Value(1)}}});
  second.log_records.push_back({opentracing::SystemClock::now() + 5s, {{"second", Value(2)}}});
  span->FinishWithOptions(first);
  span->FinishWithOptions(second);
  span->SetTag("late", 1);
  span.reset();

  const auto batch = h.batch();
  ASSERT_EQ(batch.size(), 1u);
  const auto& custom = batch[0]["data"]["sdk"]["custom"];
  EXPECT_FALSE(custom["tags"].contains("late"));
  ASSERT_EQ(custom["logs"].size(), 1u);
  EXPECT_TRUE(custom["logs"].begin()->contains("first"));
}

// Destroying an open span reports it with the duration up to the destruction.
TEST(Span, DestructorFinishesOpenSpan) {
  TracerHarness h;
  opentracing::StartSpanOptions options;
  options.start_steady_timestamp = opentracing::SteadyClock::now() - 2s;
  startSpan(h, options).reset();

  const auto batch = h.batch();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_GE(batch[0]["d"].get<int64_t>(), 2000);
  EXPECT_LT(batch[0]["d"].get<int64_t>(), 60000);
}

struct StartTimeCase {
  const char* name;
  bool systemGiven;
  bool steadyGiven;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StartTimeCase& c, std::ostream* out) { *out << c.name; }

class SpanStartTime : public ::testing::TestWithParam<StartTimeCase> {};

// Either start time alone is enough: the other clock's start is estimated from it.
TEST_P(SpanStartTime, DerivesMissingClockFromTheGivenOne) {
  TracerHarness h;
  // Bounds taken before both given times, so that a thread preempted
  // between the clock reads cannot put a derived time outside them.
  const int64_t before = nowMs();
  const auto steadyBefore = opentracing::SteadyClock::now();
  const auto systemStart = opentracing::SystemClock::now() - 1s;
  const auto steadyStart = opentracing::SteadyClock::now() - 1s;
  opentracing::StartSpanOptions options;
  if (GetParam().systemGiven) options.start_system_timestamp = systemStart;
  if (GetParam().steadyGiven) options.start_steady_timestamp = steadyStart;
  auto span = startSpan(h, options);
  const int64_t after = nowMs();
  opentracing::FinishSpanOptions finish;
  finish.finish_steady_timestamp = opentracing::SteadyClock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(finish.finish_steady_timestamp -
                                                                             (steadyBefore - 1s))
                           .count();
  span->FinishWithOptions(finish);

  const auto record = h.batch().at(0);
  const int64_t ts = record["ts"];
  const int64_t d = record["d"];
  if (GetParam().systemGiven) {
    EXPECT_EQ(ts, std::chrono::duration_cast<std::chrono::milliseconds>(systemStart.time_since_epoch()).count());
  } else if (GetParam().steadyGiven) {
    EXPECT_GE(ts, before - 1000 - 1);
    EXPECT_LE(ts, after - 1000 + 1);
  } else {
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
  }
  if (GetParam().systemGiven || GetParam().steadyGiven) {
    EXPECT_GE(d, 999);
    EXPECT_LE(d, elapsed + 1);
  } else {
    EXPECT_LT(d, elapsed);
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, SpanStartTime,
                         ::testing::Values(StartTimeCase{"SystemOnly", true, false},
                                           StartTimeCase{"SteadyOnly", false, true},
                                           StartTimeCase{"Both", true, true},
                                           StartTimeCase{"Neither", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ClockLimitCase {
  const char* name;
  int systemStart;  // -1 the clock's min(), 1 its max(), 0 not given
  int steadyStart;
  int finish;
  bool startAfterNow;  // where "ts" must lie: after now, or before the epoch
  bool durationPositive;
};

void PrintTo(const ClockLimitCase& c, std::ostream* out) { *out << c.name; }

class SpanClockLimits : public ::testing::TestWithParam<ClockLimitCase> {};

// Times at the clocks' limits keep their side of now: a start at the end of
// a clock lies after now and a finish at its beginning before the start, as
// the arithmetic saturates instead of wrapping around.
TEST_P(SpanClockLimits, KeepTheirSideOfNow) {
  const auto limit = [](auto now, int side) {
    using TimePoint = decltype(now);
    return side < 0 ? TimePoint::min() : side > 0 ? TimePoint::max() : TimePoint();
  };
  const ClockLimitCase& c = GetParam();
  TracerHarness h;
  opentracing::StartSpanOptions options;
  options.start_system_timestamp = limit(opentracing::SystemClock::now(), c.systemStart);
  options.start_steady_timestamp = limit(opentracing::SteadyClock::now(), c.steadyStart);
  opentracing::FinishSpanOptions finish;
  finish.finish_steady_timestamp = limit(opentracing::SteadyClock::now(), c.finish);
  startSpan(h, options)->FinishWithOptions(finish);

  const auto record = h.batch().at(0);
  const int64_t ts = record["ts"];
  const int64_t d = record["d"];
  if (c.startAfterNow) {
    EXPECT_GT(ts, nowMs());
  } else {
    EXPECT_LE(ts, nowMs());
  }
  if (c.durationPositive) {
    EXPECT_GT(d, 0);
  } else {
    EXPECT_LT(d, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, SpanClockLimits,
                         ::testing::Values(ClockLimitCase{"SteadyStartAtEnd", 0, 1, 0, true, false},
                                           ClockLimitCase{"SteadyStartAtBeginning", 0, -1, 0, false, true},
                                           ClockLimitCase{"SystemStartAtEnd", 1, 0, 0, true, false},
                                           ClockLimitCase{"SystemStartAtBeginning", -1, 0, 0, false, true},
                                           ClockLimitCase{"FinishAtBeginning", 0, 0, -1, false, false},
                                           ClockLimitCase{"FinishAtEnd", 0, 0, 1, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Of equal tag keys the last set wins, whether set in the options or later.
TEST(Span, KeepsLastValueOfEqualTagKeys) {
  TracerHarness h;
  opentracing::StartSpanOptions options;
  options.tags = {{"k", Value(1)}, {"k", Value(2)}, {"o", Value(1)}};
  auto span = startSpan(h, options);
  span->SetTag("t", 1);
  span->SetTag("t", 2);
  span->SetTag("o", 3);
  span->Finish();

  const auto tags = h.batch().at(0)["data"]["sdk"]["custom"]["tags"];
  EXPECT_EQ(tags["k"], 2);
  EXPECT_EQ(tags["t"], 2);
  EXPECT_EQ(tags["o"], 3);
}

struct PriorityCase {
  const char* name;
  Value value;
  bool reported;
};

void PrintTo(const PriorityCase& c, std::ostream* out) { *out << c.name; }

class SpanSamplingPriority : public ::testing::TestWithParam<PriorityCase> {};

// Only an integer priority of 0 switches reporting off.
TEST_P(SpanSamplingPriority, DecidesReportingFromStartTag) {
  TracerHarness h;
  opentracing::StartSpanOptions options;
  options.tags = {{"sampling.priority", GetParam().value}};
  startSpan(h, options)->Finish();
  EXPECT_EQ(h.sensor->records().size(), GetParam().reported ? 1u : 0u);
  EXPECT_EQ(levelFromPriority(GetParam().value), GetParam().reported);
}

INSTANTIATE_TEST_SUITE_P(
    Values, SpanSamplingPriority,
    ::testing::Values(PriorityCase{"SignedZero", Value(0), false}, PriorityCase{"SignedMinusOne", Value(-1), true},
                      PriorityCase{"UnsignedZero", Value(0u), false}, PriorityCase{"UnsignedOne", Value(1u), true},
                      PriorityCase{"BoolFalse", Value(false), true}, PriorityCase{"DoubleZero", Value(0.0), true},
                      PriorityCase{"StringZero", Value(std::string("0")), true}),
    [](const auto& info) { return std::string(info.param.name); });

// SetTag of the priority switches reporting off and on again; the tag keeps the last value.
TEST(Span, SamplingPriorityTagTogglesReporting) {
  TracerHarness h;
  auto suppressed = startSpan(h);
  suppressed->SetTag("sampling.priority", 0);
  suppressed->Finish();
  EXPECT_TRUE(h.sensor->records().empty());

  auto restored = startSpan(h);
  restored->SetTag("sampling.priority", 0);
  restored->SetTag("sampling.priority", 1);
  restored->Finish();
  EXPECT_EQ(h.batch().at(0)["data"]["sdk"]["custom"]["tags"]["sampling.priority"], 1);
}

// The priority among the start tags overrides the parent's level, and of two the last decides.
TEST(Span, StartPriorityOverridesInheritedLevel) {
  TracerHarness h;
  const ImmutableSpanContext notRecorded(5, 6, false, {}, {});
  opentracing::StartSpanOptions options = childOf(notRecorded);
  options.tags = {{"sampling.priority", Value(0)}, {"sampling.priority", Value(1)}};
  startSpan(h, options)->Finish();
  EXPECT_EQ(h.sensor->records().size(), 1u);
}

// A parent that says "not recorded" suppresses the child's report, yet the child injects level 1.
TEST(Span, ParentLevelOffSuppressesReportButInjectsLevelOn) {
  TracerHarness h;
  const ImmutableSpanContext parent(5, 6, false, {}, {});
  auto span = startSpan(h, childOf(parent));
  EXPECT_FALSE(static_cast<const SpanContext&>(span->context()).level());
  test::TextMapCarrier carrier;
  ASSERT_TRUE(h.tracer->Inject(span->context(), carrier));
  ASSERT_NE(carrier.find("X-VOSTREL-L"), nullptr);
  EXPECT_EQ(*carrier.find("X-VOSTREL-L"), "1");
  span->Finish();
  EXPECT_TRUE(h.sensor->records().empty());
}

// Of several references the first is the parent, whatever its type, with one warning.
TEST(Span, TakesFirstOfSeveralReferences) {
  TracerHarness h;
  const ImmutableSpanContext first(11, 12, true, {}, {});
  const ImmutableSpanContext second(21, 22, true, {}, {});
  opentracing::StartSpanOptions options;
  options.references = {{opentracing::SpanReferenceType::FollowsFromRef, &first},
                        {opentracing::SpanReferenceType::ChildOfRef, &second}};
  startSpan(h, options)->Finish();

  EXPECT_EQ(h.log.lines(),
            std::vector<std::string>{"Warn: Span created with 2 references; ignoring all but the first"});
  const auto record = h.batch().at(0);
  EXPECT_EQ(record["t"], 11);
  EXPECT_EQ(record["p"], 12);
}

using test::ForeignContext;

// A context of another tracer, or a null one, is no parent: the span opens a new trace.
TEST(Span, StartsNewTraceForForeignOrNullReference) {
  TracerHarness h;
  const ForeignContext foreign;
  startSpan(h, childOf(foreign))->Finish();
  opentracing::StartSpanOptions nullReference;
  nullReference.references.emplace_back(opentracing::SpanReferenceType::ChildOfRef, nullptr);
  startSpan(h, nullReference)->Finish();

  EXPECT_EQ(h.log.lines(), std::vector<std::string>{"Error: Passed in span reference of unexpected type"});
  const auto batch = h.batch();
  ASSERT_EQ(batch.size(), 2u);
  for (const auto& record : batch) EXPECT_FALSE(record.contains("p"));
}

// A child shares its parent's captured headers, and still reports them after the parent is gone.
TEST(Span, KeepsCapturedHeadersAfterParentIsDestroyed) {
  TracerHarness h;
  auto parent = std::make_unique<ImmutableSpanContext>(1, 2, true, StringMap{}, StringMap{},
                                                       StringMap{{"x-user", "u"}});
  auto span = startSpan(h, childOf(*parent));
  parent.reset();
  EXPECT_EQ(static_cast<const SpanContext&>(span->context()).capturedHeaders(), (StringMap{{"x-user", "u"}}));
  span->Finish();
  EXPECT_EQ(h.batch().at(0)["data"]["sdk"]["custom"]["tags"]["http.header"]["x-user"], "u");
}

// A parent without ids opens a new trace, but its baggage, extra fields and captured headers travel on.
TEST(Span, InheritsFromParentWithoutIds) {
  TracerHarness h;
  const ImmutableSpanContext parent(0, 0, true, {{"b", "1"}}, {{"crid", "abc"}}, {{"x-user", "u"}});
  auto span = startSpan(h, childOf(parent));
  EXPECT_EQ(span->BaggageItem("b"), "1");
  EXPECT_EQ(static_cast<const SpanContext&>(span->context()).capturedHeaders(), (StringMap{{"x-user", "u"}}));
  span->Finish();

  const auto record = h.batch().at(0);
  EXPECT_FALSE(record.contains("p"));
  EXPECT_EQ(record["crid"], "abc");
  EXPECT_EQ(record["data"]["sdk"]["custom"]["tags"]["http.header"]["x-user"], "u");
}

// Only both ids 0 make a parent no parent: a trace id alone is still followed.
TEST(Span, FollowsParentWithTraceIdOnly) {
  TracerHarness h;
  const ImmutableSpanContext parent(5, 0, true, {}, {});
  auto span = startSpan(h, childOf(parent));
  EXPECT_EQ(static_cast<const SpanContext&>(span->context()).traceId(), 5u);
}

// Correlation data opens a new trace even under a valid parent, and so for every descendant.
TEST(Span, ExtraFieldsOpenNewTracesDownTheTree) {
  TracerHarness h;
  const ImmutableSpanContext parent(7, 8, true, {}, {{"sy", "true"}});
  auto child = startSpan(h, childOf(parent));
  auto grandchild = startSpan(h, childOf(child->context()));
  const auto& childContext = static_cast<const SpanContext&>(child->context());
  const auto& grandchildContext = static_cast<const SpanContext&>(grandchild->context());
  EXPECT_NE(childContext.traceId(), 7u);
  EXPECT_NE(grandchildContext.traceId(), childContext.traceId());
  grandchild->Finish();
  child->Finish();

  for (const auto& record : h.batch()) {
    EXPECT_FALSE(record.contains("p"));
    EXPECT_EQ(record["sy"], true);
  }
}

// A context seen only through SpanContext's virtual calls, as a child sees
// a span for parent: the general way of inheriting, beside the direct reads
// a child makes of an extracted context.
class RelayedContext final : public SpanContext {
 public:
  explicit RelayedContext(const SpanContext& inner) : inner_(inner) {}
  void ForeachBaggageItem(StringVisitor visitor) const override { inner_.ForeachBaggageItem(visitor); }
#if VOSTREL_OPENTRACING_ABI >= 3
  std::unique_ptr<opentracing::SpanContext> Clone() const noexcept override { return inner_.Clone(); }
#endif
  uint64_t traceId() const noexcept override { return inner_.traceId(); }
  uint64_t spanId() const noexcept override { return inner_.spanId(); }
  bool level() const noexcept override { return inner_.level(); }
  opentracing::expected<void> inject(std::ostream& writer) const override { return inner_.inject(writer); }
  opentracing::expected<void> inject(const opentracing::TextMapWriter& writer) const override {
    return inner_.inject(writer);
  }
  opentracing::expected<void> inject(const opentracing::HTTPHeadersWriter& writer) const override {
    return inner_.inject(writer);
  }
  const StringMap& capturedHeaders() const noexcept override { return inner_.capturedHeaders(); }
  std::shared_ptr<const StringMap> sharedCapturedHeaders() const noexcept override {
    return inner_.sharedCapturedHeaders();
  }
  void foreachExtraField(StringVisitor visitor) const override { inner_.foreachExtraField(visitor); }

 private:
  const SpanContext& inner_;
};

// What a child took from its parent, with the ids it made itself told
// apart from the inherited ones.
struct Inherited {
  bool followsParentTrace;
  bool hasParentId;
  bool level;
  std::vector<std::pair<std::string, std::string>> baggage;  // in order
  std::vector<std::pair<std::string, std::string>> extraFields;
  StringMap capturedHeaders;
  std::string afterSetting;  // the first baggage item's value after SetBaggageItem of its key

  bool operator==(const Inherited& other) const {
    return std::tie(followsParentTrace, hasParentId, level, baggage, extraFields, capturedHeaders, afterSetting) ==
           std::tie(other.followsParentTrace, other.hasParentId, other.level, other.baggage, other.extraFields,
                    other.capturedHeaders, other.afterSetting);
  }
};

Inherited inheritedBy(const TracerHarness& h, const opentracing::SpanContext& parent, const SpanContext& from) {
  auto span = startSpan(h, childOf(parent));
  const auto& child = static_cast<const SpanContext&>(span->context());
  Inherited inherited{child.traceId() == from.traceId(), false, child.level(), {}, {}, child.capturedHeaders(), ""};
  child.ForeachBaggageItem([&](const std::string& k, const std::string& v) {
    inherited.baggage.emplace_back(k, v);
    return true;
  });
  child.foreachExtraField([&](const std::string& k, const std::string& v) {
    inherited.extraFields.emplace_back(k, v);
    return true;
  });
  if (!inherited.baggage.empty()) {
    // Finds the key through the child's own map, indexed past 16 items.
    span->SetBaggageItem(inherited.baggage.front().first, "later");
    inherited.afterSetting = span->BaggageItem(inherited.baggage.front().first);
  }
  span->SetTag("sampling.priority", 1);
  span->Finish();
  inherited.hasParentId = h.batch().at(0).contains("p");
  return inherited;
}

// A child of an extracted context inherits exactly what it inherits from
// the same context through the virtual calls a span parent answers.
TEST(Span, InheritsFromExtractedContextAsThroughVirtualCalls) {
  StringMap manyItems;
  for (int i = 0; i < 20; ++i) manyItems.emplace("k" + std::to_string(19 - i), std::to_string(i));
  std::vector<std::unique_ptr<ImmutableSpanContext>> parents;
  parents.push_back(std::make_unique<ImmutableSpanContext>(1, 2, true, StringMap{}, StringMap{}));
  parents.push_back(std::make_unique<ImmutableSpanContext>(5, 6, false, StringMap{{"b", "1"}, {"a", "2"}},
                                                           StringMap{}));
  parents.push_back(std::make_unique<ImmutableSpanContext>(
      0, 0, true, StringMap{{"b", "1"}}, StringMap{{"crid", "abc"}, {"crtp", "web"}}, StringMap{{"x-user", "u"}}));
  parents.push_back(std::make_unique<ImmutableSpanContext>(5, 0, true, StringMap{}, StringMap{}));
  parents.push_back(std::make_unique<ImmutableSpanContext>(7, 8, true, StringMap{}, StringMap{{"sy", "true"}}));
  parents.push_back(std::make_unique<ImmutableSpanContext>(3, 4, true, StringMap(manyItems), StringMap{},
                                                           StringMap{{"a", "1"}, {"b", "2"}}));
  for (std::size_t i = 0; i < parents.size(); ++i) {
    SCOPED_TRACE(i);
    TracerHarness direct, relayed;
    const RelayedContext relay(*parents[i]);
    const Inherited expected = inheritedBy(relayed, relay, *parents[i]);
    EXPECT_TRUE(inheritedBy(direct, *parents[i], *parents[i]) == expected);
  }
}

// Baggage keeps the first value of a key; a child copies the parent's baggage once, at its start.
TEST(Span, BaggageKeepsFirstValueAndIsCopiedAtChildStart) {
  TracerHarness h;
  auto parent = startSpan(h);
  parent->SetBaggageItem("Key", "first");
  parent->SetBaggageItem("Key", "second");
  EXPECT_EQ(parent->BaggageItem("Key"), "first");
  EXPECT_EQ(parent->BaggageItem("key"), "");
  EXPECT_EQ(parent->BaggageItem("never"), "");

  auto child = startSpan(h, childOf(parent->context()));
  parent->SetBaggageItem("later", "x");
  EXPECT_EQ(child->BaggageItem("Key"), "first");
  EXPECT_EQ(child->BaggageItem("later"), "");
  child->Finish();
  EXPECT_EQ(h.batch().at(0)["p"].get<int64_t>(),
            static_cast<int64_t>(static_cast<const SpanContext&>(parent->context()).spanId()));
}

// A span's own visits stop after the first false, as a context's do.
TEST(Span, VisitsUntilFalse) {
  TracerHarness h;
  const ImmutableSpanContext parent(1, 2, true, {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {{"x", "1"}, {"y", "2"}});
  auto span = startSpan(h, childOf(parent));
  EXPECT_EQ(test::visitsUntilFalse(static_cast<const SpanContext&>(span->context())), std::make_pair(1, 1));
}

// Log sorts its fields by key and keeps the first of equal keys; finish records keep their order,
// and a repeated key among them is written once, with its first value.
TEST(Span, LogSortsFieldsAndKeepsFirstOfEqualKeys) {
  TracerHarness h;
  auto span = startSpan(h);
  span->Log({{"b", 1}, {"a", 2}, {"b", 3}});
  opentracing::FinishSpanOptions finish;
  finish.log_records.push_back({opentracing::SystemClock::now() + 10s, {{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}}});
  span->FinishWithOptions(finish);

  const auto logs = h.batch().at(0)["data"]["sdk"]["custom"]["logs"];
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs.begin()->dump(), R"({"a":2,"b":1})");
  EXPECT_EQ((++logs.begin())->dump(), R"({"b":1,"a":2})");
}

// A zero time stands for now, in a finish's log records and in the timed Log.
TEST(Span, ZeroLogTimeMeansNow) {
  TracerHarness h;
  auto span = startSpan(h);
  const int64_t before = nowMs();
  std::set<std::string> expected{"finish"};
#if VOSTREL_OPENTRACING_ABI >= 3
  span->Log(opentracing::SystemTime(), {{"log", 1}});
  expected.insert("log");
#endif
  opentracing::FinishSpanOptions finish;
  finish.log_records.push_back({opentracing::SystemTime(), {{"finish", Value(2)}}});
  span->FinishWithOptions(finish);
  const int64_t after = nowMs();

  const auto logs = h.batch().at(0)["data"]["sdk"]["custom"]["logs"];
  std::set<std::string> fields;
  for (const auto& log : logs.items()) {
    EXPECT_GE(std::stoll(log.key()), before);
    EXPECT_LE(std::stoll(log.key()), after);
    for (const auto& field : log.value().items()) fields.insert(field.key());
  }
  EXPECT_EQ(fields, expected);
}

// Text the caller lends (const char*, string_view), at any depth, is copied when stored.
TEST(Span, CopiesBorrowedTextWhenStoring) {
  TracerHarness h;
  auto lent = [](const char* text) {
    std::unique_ptr<char[]> copy(new char[std::strlen(text) + 1]);
    std::strcpy(copy.get(), text);
    return copy;
  };
  auto startTag = lent("start"), tag = lent("tag"), nested = lent("nested"), logged = lent("logged"),
       finishLogged = lent("finish");
  opentracing::StartSpanOptions options;
  options.tags = {{"s", Value(static_cast<const char*>(startTag.get()))}};
  auto span = startSpan(h, options);
  span->SetTag("c", static_cast<const char*>(tag.get()));
  span->SetTag("n", Value(opentracing::Values{Value(static_cast<const char*>(nested.get())),
                                              Value(opentracing::Dictionary{
                                                  {"d", Value(static_cast<const char*>(nested.get()))}})}));
#if VOSTREL_OPENTRACING_ABI >= 3
  span->SetTag("v", opentracing::string_view(tag.get()));
#endif
  // A log is kept until the span finishes: every kind of value in it, lent
  // text nested in a list or a dictionary too.
  span->Log({{"l", static_cast<const char*>(logged.get())},
             {"n", Value(opentracing::Values{Value(static_cast<const char*>(nested.get())),
                                             Value(opentracing::Dictionary{
                                                 {"d", Value(static_cast<const char*>(nested.get()))}})})},
#if VOSTREL_OPENTRACING_ABI >= 3
             {"v", opentracing::string_view(logged.get())},
#endif
             {"b", true}, {"x", 1.5}, {"z", nullptr}});
  span->SetTag("null", static_cast<const char*>(nullptr));
  opentracing::FinishSpanOptions finish;
  finish.log_records.push_back(
      {opentracing::SystemClock::now() + 10s, {{"f", Value(static_cast<const char*>(finishLogged.get()))}}});
  for (auto* text : {startTag.get(), tag.get(), nested.get(), logged.get()}) std::memset(text, 'X', std::strlen(text));
  startTag.reset(), tag.reset(), nested.reset(), logged.reset();
  span->FinishWithOptions(finish);
  std::memset(finishLogged.get(), 'X', 6);
  finishLogged.reset();

  const auto custom = h.batch().at(0)["data"]["sdk"]["custom"];
  EXPECT_EQ(custom["tags"]["s"], "start");
  EXPECT_EQ(custom["tags"]["c"], "tag");
  EXPECT_EQ(custom["tags"]["n"].dump(), R"(["nested",{"d":"nested"}])");
#if VOSTREL_OPENTRACING_ABI >= 3
  EXPECT_EQ(custom["tags"]["v"], "tag");
#endif
  EXPECT_TRUE(custom["tags"]["null"].is_null());
  ASSERT_EQ(custom["logs"].size(), 2u);
#if VOSTREL_OPENTRACING_ABI >= 3
  EXPECT_EQ(custom["logs"].begin()->dump(),
            R"({"b":true,"l":"logged","n":["nested",{"d":"nested"}],"v":"logged","x":1.5,"z":null})");
#else
  EXPECT_EQ(custom["logs"].begin()->dump(), R"({"b":true,"l":"logged","n":["nested",{"d":"nested"}],"x":1.5,"z":null})");
#endif
  EXPECT_EQ((++custom["logs"].begin())->dump(), R"({"f":"finish"})");
}

// Each failing operation logs one "<name> failed: " line, leaves its state unchanged and the span usable.
TEST(Span, FailedOperationsLogAndLeaveSpanUsable) {
  TracerHarness h;
  const opentracing::string_view oversized("x", std::string().max_size() + 1);
  auto span = startSpan(h, {}, "name");
  span->SetOperationName(oversized);
  span->SetTag("bad", invalidValue());
  span->SetTag(oversized, 1);
  span->SetBaggageItem("k", oversized);
  EXPECT_EQ(span->BaggageItem(oversized), "");
  span->Log({{"bad", invalidValue()}});
  span->SetTag("good", 1);
  span->Finish();

  std::vector<std::string> prefixes;
  for (const auto& line : h.log.lines()) prefixes.push_back(line.substr(0, line.find(':', 7) + 1));
  EXPECT_EQ(prefixes, (std::vector<std::string>{"Error: SetOperationName failed:", "Error: SetTag failed:",
                                                "Error: SetTag failed:", "Error: SetBaggageItem failed:",
                                                "Error: BaggageItem failed:", "Error: Log failed:"}));
  const auto sdk = h.batch().at(0)["data"]["sdk"];
  EXPECT_EQ(sdk["name"], "name");
  EXPECT_EQ(sdk["custom"]["tags"].dump(), R"({"good":1})");
  EXPECT_FALSE(sdk["custom"].contains("logs"));
  EXPECT_FALSE(sdk["custom"].contains("baggage"));
}

// A finish that fails logs once, reports nothing and stays final.
TEST(Span, FailedFinishStaysFinished) {
  TracerHarness h;
  auto span = startSpan(h);
  opentracing::FinishSpanOptions bad;
  bad.log_records.push_back({opentracing::SystemClock::now(), {{"bad", invalidValue()}}});
  span->FinishWithOptions(bad);
  span->Finish();
  span.reset();
  ASSERT_EQ(h.log.lines().size(), 1u);
  EXPECT_EQ(h.log.lines()[0].rfind("Error: FinishWithOptions failed: ", 0), 0u);
  EXPECT_TRUE(h.sensor->records().empty());
}

// A record the recorder refuses is dropped (its buffer serves the thread's
// next span), and later spans are reported again, whole.
TEST(Span, DropsRefusedRecord) {
  TracerHarness h;
  h.sensor->refuseRecords(true);
  startSpan(h)->Finish();
  h.sensor->refuseRecords(false);
  startSpan(h, {}, "after")->Finish();
  const auto batch = h.batch();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["data"]["sdk"]["name"], "after");
}

const TracerHarness* keyDestructorHarness = nullptr;

// A host may finish spans from a pthread key's destructor, which runs after
// the thread's thread_local objects are destroyed, on a thread that never
// traced before: what the thread keeps for its next spans (the record's
// scratch text, a freed span's block) is released with the thread all the
// same (the AddressSanitizer build's leak check watches that).
TEST(Span, FinishedFromAPthreadKeysDestructor) {
  TracerHarness h;
  keyDestructorHarness = &h;
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key,
                               [](void* handed) {
                                 delete static_cast<opentracing::Span*>(handed);
                                 keyDestructorHarness->tracer->StartSpan("made there")->Finish();
                               }),
            0);
  for (int thread = 0; thread < 2; ++thread) {
    opentracing::Span* const span = startSpan(h).release();
    std::thread([&] { ASSERT_EQ(pthread_setspecific(key, span), 0); }).join();
  }
  pthread_key_delete(key);
  keyDestructorHarness = nullptr;
  EXPECT_EQ(h.batch().size(), 4u);
}

#if VOSTREL_OPENTRACING_ABI >= 3
// Clone is an immutable snapshot with everything the span passes on, its level included.
TEST(Span, CloneSnapshotsContext) {
  TracerHarness h;
  const ImmutableSpanContext parent(0xabc, 0xdef, true, {{"b", "1"}}, {}, {{"x-user", "u"}});
  auto span = startSpan(h, childOf(parent));
  span->SetBaggageItem("c", "2");
  span->SetTag("sampling.priority", 0);
  const auto clone = span->context().Clone();
  span->SetBaggageItem("d", "3");

  const auto* copy = dynamic_cast<const ImmutableSpanContext*>(clone.get());
  ASSERT_NE(copy, nullptr);
  const auto& original = static_cast<const SpanContext&>(span->context());
  EXPECT_EQ(copy->traceId(), 0xabcu);
  EXPECT_EQ(copy->spanId(), original.spanId());
  EXPECT_FALSE(copy->level());
  StringMap baggage;
  copy->ForeachBaggageItem([&](const std::string& k, const std::string& v) { return baggage.emplace(k, v).second; });
  EXPECT_EQ(baggage, (StringMap{{"b", "1"}, {"c", "2"}}));
  EXPECT_EQ(copy->capturedHeaders(), (StringMap{{"x-user", "u"}}));

  EXPECT_EQ(span->context().ToTraceID(), "0000000000000abc");
  char hex[16];
  EXPECT_EQ(span->context().ToSpanID(), std::string(formatHexId(original.spanId(), hex).data(), 16));
}

// A clone goes out as the span does, level "1" whatever the span's level, while its children
// still inherit that level.
TEST(Span, CloneInjectsAsTheSpanDoes) {
  TracerHarness h;
  const ImmutableSpanContext parent(5, 6, false, {{"b", "1"}}, {});
  auto span = startSpan(h, childOf(parent));
  const auto clone = span->context().Clone();
  ASSERT_NE(clone, nullptr);
  const auto cloneOfClone = clone->Clone();
  ASSERT_NE(cloneOfClone, nullptr);

  test::TextMapCarrier fromSpan;
  ASSERT_TRUE(h.tracer->Inject(span->context(), fromSpan));
  std::ostringstream binaryFromSpan;
  ASSERT_TRUE(h.tracer->Inject(span->context(), binaryFromSpan));
  for (const opentracing::SpanContext* copy : {clone.get(), cloneOfClone.get()}) {
    test::TextMapCarrier fromCopy;
    ASSERT_TRUE(h.tracer->Inject(*copy, fromCopy));
    EXPECT_EQ(fromCopy.headers(), fromSpan.headers());
    std::ostringstream binaryFromCopy;
    ASSERT_TRUE(h.tracer->Inject(*copy, binaryFromCopy));
    EXPECT_EQ(binaryFromCopy.str(), binaryFromSpan.str());
  }

  startSpan(h, childOf(*clone))->Finish();
  span->Finish();
  EXPECT_TRUE(h.sensor->records().empty());
}

// Clone carries extra fields too, so a child of the clone opens a new trace as a child of the span would.
TEST(Span, CloneCarriesExtraFields) {
  TracerHarness h;
  const ImmutableSpanContext parent(1, 2, true, {}, {{"crtp", "web"}});
  auto span = startSpan(h, childOf(parent));
  const auto clone = span->context().Clone();
  StringMap extra;
  static_cast<const SpanContext&>(*clone).foreachExtraField(
      [&](const std::string& k, const std::string& v) { return extra.emplace(k, v).second; });
  EXPECT_EQ(extra, (StringMap{{"crtp", "web"}}));
}

// The timestamped Log overloads record at the given millisecond, fields handled as by Log.
TEST(Span, LogsAtGivenTime) {
  TracerHarness h;
  auto span = startSpan(h);
  const opentracing::SystemTime at{std::chrono::milliseconds(1700000000123)};
  span->Log(at, {{"b", 1}, {"a", 2}});
  const std::vector<std::pair<opentracing::string_view, Value>> fields{{"z", 1}, {"y", 2}};
  span->Log(at + 1ms, fields);
  span->Finish();

  const auto logs = h.batch().at(0)["data"]["sdk"]["custom"]["logs"];
  EXPECT_EQ(logs.dump(), R"({"1700000000123":{"a":2,"b":1},"1700000000124":{"y":2,"z":1}})");
}

// Of equal keys the first stays in a log of many fields too, where sorting is not stable by itself.
TEST(Span, LogKeepsFirstOfEqualKeysAmongManyFields) {
  TracerHarness h;
  auto span = startSpan(h);
  std::vector<std::pair<opentracing::string_view, Value>> fields;
  for (int i = 0; i < 40; ++i) fields.emplace_back(i % 2 == 0 ? "b" : "a", i);
  span->Log(opentracing::SystemClock::now(), fields);
  span->Finish();
  EXPECT_EQ(h.batch().at(0)["data"]["sdk"]["custom"]["logs"].begin()->dump(), R"({"a":1,"b":0})");
}
#endif

}  // namespace
}  // namespace vostrel
