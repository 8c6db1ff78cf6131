/*
 * Tests ImmutableSpanContext from extraction through injection, visiting, equality and cloning. A
 * helper mirrors the tracer: extractSpanContextImpl fills the ids, the level and three maps, which
 * are then moved into a new context. Text and HTTP carriers receive only ids, level and baggage,
 * while the stream form also carries extra fields back through extractSpanContext. Equality
 * ignores extra fields and insertion order, and a clone stays readable after its source is
 * destroyed.
 */
#include "tracing/span_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "support/context_visits.h"
#include "support/text_map_carrier.h"
#include "tracing/header_key_set.h"

namespace vostrel {
namespace {

using test::Headers;

// Builds a context the way the tracer does: extraction, then the maps moved in.
std::unique_ptr<ImmutableSpanContext> extractFromHttp(Headers headers, const HeaderKeySet* keys) {
  const test::HttpHeadersReader reader(std::move(headers));
  uint64_t traceId = 0, spanId = 0;
  bool level = true;
  StringMap baggage, extra, captured;
  const auto found = extractSpanContextImpl<CaseInsensitiveKeyCompare>(
      reader, traceId, spanId, level, keys, baggage, extra, captured, CaseInsensitiveKeyCompare{});
  // found is an expected<bool>, so a failed extraction (found false) and one that finds no context
  // (*found false) both yield nullptr.
  if (!found || !*found) return nullptr;
  return std::make_unique<ImmutableSpanContext>(traceId, spanId, level, std::move(baggage), std::move(extra),
                                                std::move(captured));
}

// An extracted context passes its own level on, with its baggage, and
// writes neither extra fields nor captured headers into text carriers.
TEST(ImmutableSpanContext, InjectsWhatWasExtracted) {
  const HeaderKeySet keys({"User-Agent"});
  // The keys are mixed case, and the captured "user-agent" matches "User-Agent" under
  // CaseInsensitiveKeyCompare. It is stored under the spelling that arrived, as the next check
  // shows.
  const auto context = extractFromHttp({{"X-VOSTREL-T", "a"},
                                        {"X-VOSTREL-S", "B"},
                                        {"X-VOSTREL-L", "0"},
                                        {"X-VOSTREL-SYNTHETIC", "1"},
                                        {"X-VOSTREL-B-Tenant", "blue"},
                                        {"user-agent", "curl"}},
                                       &keys);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->capturedHeaders(), (StringMap{{"user-agent", "curl"}}));

  test::TextMapWriter textMap;
  ASSERT_TRUE(context->inject(textMap));
  test::HttpHeadersWriter http;
  ASSERT_TRUE(context->inject(http));
  // The hex ids "a" and "B" come back zero-padded to 16 lowercase digits. The synthetic flag and
  // the captured header are not written.
  const Headers expected{{"X-VOSTREL-T", "000000000000000a"},
                         {"X-VOSTREL-S", "000000000000000b"},
                         {"X-VOSTREL-L", "0"},
                         {"X-VOSTREL-B-Tenant", "blue"}};
  EXPECT_EQ(textMap.headers, expected);
  EXPECT_EQ(http.headers, expected);
}

// A context with zero ids (only extra data arrived) still injects, as zeros.
TEST(ImmutableSpanContext, InjectsZeroIds) {
  // The five-argument form leaves the captured headers empty. The extra field {"sy","true"} never
  // reaches a text carrier.
  const ImmutableSpanContext context(0, 0, true, {}, {{"sy", "true"}});
  test::TextMapWriter writer;
  ASSERT_TRUE(context.inject(writer));
  EXPECT_EQ(writer.headers, (Headers{{"X-VOSTREL-T", "0000000000000000"},
                                     {"X-VOSTREL-S", "0000000000000000"},
                                     {"X-VOSTREL-L", "1"}}));
}

// The stream form carries the extra fields as well.
TEST(ImmutableSpanContext, InjectsBinaryWithExtraFields) {
  const ImmutableSpanContext context(3, 4, false, {{"k", "v"}}, {{"crid", "x"}});
  std::stringstream stream;
  // The cast picks the binary inject overload.
  ASSERT_TRUE(context.inject(static_cast<std::ostream&>(stream)));
  uint64_t traceId = 0, spanId = 0;
  bool level = true;
  StringMap baggage, extra;
  const auto found = extractSpanContext(stream, traceId, spanId, level, baggage, extra);
  ASSERT_TRUE(found && *found);
  // The round trip goes through the stream alone, so matching ids, level and baggage show that all
  // three were serialized.
  const ImmutableSpanContext back(traceId, spanId, level, std::move(baggage), std::move(extra));
  // Equality ignores extra fields, so these are compared separately below.
  EXPECT_EQ(back, context);
  StringMap backExtra;
  // The visitor returns emplace's result, so a repeated key would end the visit early.
  back.foreachExtraField([&](const std::string& k, const std::string& v) { return backExtra.emplace(k, v).second; });
  EXPECT_EQ(backExtra, (StringMap{{"crid", "x"}}));
}

// Visiting stops after the first false; an empty visitor is a caller error
// only once there is something to visit.
TEST(ImmutableSpanContext, VisitsUntilFalse) {
  const ImmutableSpanContext context(1, 2, true, {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {{"x", "1"}, {"y", "2"}});
  // Three baggage items and two extra fields are offered, yet each visit stops after its first
  // item.
  EXPECT_EQ(test::visitsUntilFalse(context), std::make_pair(1, 1));

  // A null StringVisitor is an empty std::function. Calling it throws bad_function_call, which
  // happens only when there is an item to hand it, as the empty context below shows.
  EXPECT_THROW(context.ForeachBaggageItem(nullptr), std::bad_function_call);
  EXPECT_THROW(context.foreachExtraField(nullptr), std::bad_function_call);
  const ImmutableSpanContext empty(1, 2, true, {}, {});
  EXPECT_NO_THROW(empty.ForeachBaggageItem(nullptr));
  EXPECT_NO_THROW(empty.foreachExtraField(nullptr));
}

// Equality looks at ids, level, baggage and captured headers, never at
// extra fields or insertion order.
TEST(SpanContextEquality, ComparesContent) {
  StringMap forward, backward;
  // The 50 entries in forward and backward are the same but inserted in opposite orders. The first
  // case uses this to prove order does not matter.
  for (int i = 0; i < 50; ++i) forward.emplace(std::to_string(i), "v");
  for (int i = 49; i >= 0; --i) backward.emplace(std::to_string(i), "v");
  const ImmutableSpanContext base(1, 2, true, StringMap(forward), {{"crid", "a"}}, {{"h", "1"}});

  const struct {
    const char* name;
    ImmutableSpanContext other;
    bool equal;
  } cases[] = {
      {"same content, other order, other extra",
       {1, 2, true, StringMap(backward), {{"sy", "true"}}, {{"h", "1"}}},
       true},
      {"trace id", {9, 2, true, StringMap(forward), {}, {{"h", "1"}}}, false},
      {"span id", {1, 9, true, StringMap(forward), {}, {{"h", "1"}}}, false},
      {"level", {1, 2, false, StringMap(forward), {}, {{"h", "1"}}}, false},
      {"baggage value", {1, 2, true, StringMap{{"0", "x"}}, {}, {{"h", "1"}}}, false},
      {"baggage missing", {1, 2, true, {}, {}, {{"h", "1"}}}, false},
      {"captured value", {1, 2, true, StringMap(forward), {}, {{"h", "2"}}}, false},
      {"captured missing", {1, 2, true, StringMap(forward), {}, {}}, false},
  };
  // Each case is compared both ways round and through !=, so a one-sided or inconsistent operator
  // fails too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base == c.other, c.equal);
    EXPECT_EQ(c.other == base, c.equal);
    EXPECT_EQ(base != c.other, !c.equal);
  }
}

#if VOSTREL_OPENTRACING_ABI >= 3
// A clone is an equal, independent context; the id texts are the header forms.
TEST(ImmutableSpanContext, ClonesAndFormatsIds) {
  // 0xABC formats as "0000000000000abc", and the all-ones span id as sixteen "f" digits.
  auto original = std::make_unique<ImmutableSpanContext>(0xABCull, 0xFFFFFFFFFFFFFFFFull, false,
                                                         StringMap{{"k", "v"}}, StringMap{{"sy", "true"}},
                                                         StringMap{{"h", "1"}});
  std::unique_ptr<opentracing::SpanContext> clone = original->Clone();
  const auto* copy = dynamic_cast<const ImmutableSpanContext*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy, *original);
  // The original is destroyed before the copy is read, which shows the clone keeps nothing
  // borrowed from it.
  original.reset();
  EXPECT_EQ(copy->level(), false);
  EXPECT_EQ(copy->capturedHeaders(), (StringMap{{"h", "1"}}));
  StringMap extra;
  copy->foreachExtraField([&](const std::string& k, const std::string& v) { return extra.emplace(k, v).second; });
  EXPECT_EQ(extra, (StringMap{{"sy", "true"}}));
  EXPECT_EQ(copy->ToTraceID(), "0000000000000abc");
  EXPECT_EQ(copy->ToSpanID(), "ffffffffffffffff");
}
#endif

}  // namespace
}  // namespace vostrel
