/*
 * Implements the context that extraction builds and the helpers both kinds of context share. Each
 * constructor moves the caller's maps in, and captured headers sit behind a shared pointer that is
 * null when there are none, so capturedHeaders() falls back to one static empty map. Injection
 * writes injectedLevel_, which sharingHeaders may set apart from level_. Clone copies the whole
 * context, and the copy shares the header pointer. operator== works only through the virtual
 * SpanContext interface, so a Span and an extracted context can be compared.
 */
#include "tracing/span_context.h"

#include <new>

#include "tracing/identifiers.h"

namespace vostrel {

namespace {

// Stops at the first visit that returns false; an empty map calls the visitor never.
void visitMap(const StringMap& map, const StringVisitor& visitor) {
  for (const auto& entry : map) {
    if (!visitor(entry.first, entry.second)) return;
  }
}

}  // namespace

ImmutableSpanContext::ImmutableSpanContext(uint64_t traceId, uint64_t spanId, bool level, StringMap&& baggage,
                                           StringMap&& extraFields) noexcept
    : traceId_(traceId),
      spanId_(spanId),
      level_(level),
      injectedLevel_(level),
      baggage_(std::move(baggage)),
      extraFields_(std::move(extraFields)) {}

// An empty header map becomes a null pointer and costs no allocation; only a non-empty one is
// moved into a new shared map, which is the step that can throw std::bad_alloc.
ImmutableSpanContext::ImmutableSpanContext(uint64_t traceId, uint64_t spanId, bool level, StringMap&& baggage,
                                           StringMap&& extraFields, StringMap&& capturedHeaders)
    : ImmutableSpanContext(Shared{}, traceId, spanId, level, level, std::move(baggage), std::move(extraFields),
                           capturedHeaders.empty() ? nullptr
                                                   : std::make_shared<const StringMap>(std::move(capturedHeaders))) {}

std::unique_ptr<ImmutableSpanContext> ImmutableSpanContext::sharingHeaders(
    uint64_t traceId, uint64_t spanId, bool level, bool injectedLevel, StringMap baggage, StringMap extraFields,
    std::shared_ptr<const StringMap> capturedHeaders) {
  // The Shared-tag constructor is private, so std::make_unique cannot reach it; plain new here
  // still allocates through the class's BlockCache operator new.
  return std::unique_ptr<ImmutableSpanContext>(new ImmutableSpanContext(Shared{}, traceId, spanId, level,
                                                                        injectedLevel, std::move(baggage),
                                                                        std::move(extraFields),
                                                                        std::move(capturedHeaders)));
}

ImmutableSpanContext::ImmutableSpanContext(Shared, uint64_t traceId, uint64_t spanId, bool level, bool injectedLevel,
                                           StringMap&& baggage, StringMap&& extraFields,
                                           std::shared_ptr<const StringMap> capturedHeaders) noexcept
    : traceId_(traceId),
      spanId_(spanId),
      level_(level),
      injectedLevel_(injectedLevel),
      baggage_(std::move(baggage)),
      extraFields_(std::move(extraFields)),
      capturedHeaders_(std::move(capturedHeaders)) {}

namespace {
// Made at load, not at first use: a fork while another thread made it would
// leave the child's copy half made. Never destroyed, for spans may outlive
// static destruction.
alignas(StringMap) unsigned char emptyCapturedHeadersRoom[sizeof(StringMap)];
const StringMap* const emptyCapturedHeaders = new (emptyCapturedHeadersRoom) StringMap;
}  // namespace

const StringMap& noCapturedHeaders() noexcept { return *emptyCapturedHeaders; }

const StringMap& ImmutableSpanContext::capturedHeaders() const noexcept {
  return capturedHeaders_ ? *capturedHeaders_ : noCapturedHeaders();
}

void ImmutableSpanContext::ForeachBaggageItem(StringVisitor visitor) const { visitMap(baggage_, visitor); }

void ImmutableSpanContext::foreachExtraField(StringVisitor visitor) const { visitMap(extraFields_, visitor); }

#if VOSTREL_OPENTRACING_ABI >= 3
std::unique_ptr<opentracing::SpanContext> ImmutableSpanContext::Clone() const noexcept {
  try {
    // The implicit copy constructor copies the maps and shares capturedHeaders_, so the clone's
    // header map is the same object as the source's.
    return std::make_unique<ImmutableSpanContext>(*this);
  } catch (const std::bad_alloc&) {
    // Clone cannot report an error; the caller gets no copy rather than a crash.
    return nullptr;
  }
}

std::string ImmutableSpanContext::ToTraceID() const noexcept { return hexIdText(traceId_); }

std::string ImmutableSpanContext::ToSpanID() const noexcept { return hexIdText(spanId_); }
#endif

opentracing::expected<void> ImmutableSpanContext::inject(std::ostream& writer) const {
  // Only the stream carrier receives extra fields; text maps and HTTP headers carry ids, injected
  // level and baggage.
  return injectSpanContext(writer, traceId_, spanId_, injectedLevel_, baggage_, extraFields_);
}

opentracing::expected<void> ImmutableSpanContext::inject(const opentracing::TextMapWriter& writer) const {
  return injectSpanContext(writer, traceId_, spanId_, injectedLevel_, baggage_);
}

opentracing::expected<void> ImmutableSpanContext::inject(const opentracing::HTTPHeadersWriter& writer) const {
  return injectSpanContext(writer, traceId_, spanId_, injectedLevel_, baggage_);
}

bool operator==(const SpanContext& a, const SpanContext& b) {
  // The cheap id and level checks run first, so most unequal pairs never build baggage maps.
  if (a.traceId() != b.traceId() || a.spanId() != b.spanId() || a.level() != b.level()) return false;
  // SpanContext offers baggage only through the visitor, and a Span runs it under its lock, so
  // each side's items are copied into a local map before comparing.
  const auto collectBaggage = [](const SpanContext& context) {
    StringMap baggage;
    context.ForeachBaggageItem([&baggage](const std::string& key, const std::string& value) {
      baggage.emplace(key, value);
      return true;
    });
    return baggage;
  };
  // StringMap equality ignores insertion order, as wanted.
  if (collectBaggage(a) != collectBaggage(b)) return false;
  // Compares map contents, not pointers: a null pointer reads as the empty map and so equals a
  // context whose header map is empty.
  return a.capturedHeaders() == b.capturedHeaders();
}

}  // namespace vostrel
