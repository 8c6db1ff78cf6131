/*
 * Implements the span: the constructor takes ids, level, baggage and extra fields from the first
 * reference, draws fresh ids when it must, fixes the start on both clocks and applies the start
 * tags. Every later mutator takes the span's spin lock inside guarded, which logs a std::exception
 * and reports failure instead of letting it escape. FinishWithOptions runs once, turns log records
 * into entries, serializes the span and hands the record to the recorder, but only while the level
 * is true. The inject overloads pass the ids, baggage and, for streams, extra fields to the
 * propagation routines under the same lock.
 */
#include "tracing/span.h"

#include <algorithm>
#include <typeinfo>

#include "plugin/tracer_impl.h"
#include "tracing/clock_offset.h"
#include "tracing/identifiers.h"
#include "tracing/propagation.h"

namespace vostrel {

namespace {

// Tag key whose value sets level_, both among the start tags and in SetTag.
const opentracing::string_view samplingPriority = "sampling.priority";

// Asked for the system time of a steady start only when the options give neither start timestamp.
ClockOffset startClock;

int64_t millisecondsSinceEpoch(opentracing::SystemTime time) noexcept {
  // Division truncates toward zero, so a time before the epoch rounds up: -1500000 ns gives -1 ms.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 1000000;
}

// A zero time stands for "now".
int64_t logTimestamp(opentracing::SystemTime time) noexcept {
  return millisecondsSinceEpoch(time.time_since_epoch().count() == 0 ? opentracing::SystemClock::now() : time);
}

int64_t saturatedSum(int64_t a, int64_t b) noexcept {
  int64_t sum;
  // A sum overflows only when both operands share a sign, so the sign of b picks the bound:
  // INT64_MAX + 1 gives INT64_MAX.
  if (__builtin_add_overflow(a, b, &sum)) return b < 0 ? INT64_MIN : INT64_MAX;
  return sum;
}

template <class TimePoint>
std::chrono::nanoseconds sinceEpoch(TimePoint time) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
}

// The time on clock To as far from its now as given is from the now of
// clock From (both clocks count nanoseconds here, so no cast scales).
template <class To, class From>
typename To::time_point onOtherClock(typename From::time_point given) noexcept {
  // The two now() calls are not simultaneous, so the result is off by the time between them; given
  // 2 s before system now maps to about 2 s before steady now.
  const int64_t offset = saturatedNanoseconds(sinceEpoch(given), sinceEpoch(From::now()));
  const std::chrono::nanoseconds moved(saturatedSum(sinceEpoch(To::now()).count(), offset));
  return typename To::time_point(std::chrono::duration_cast<typename To::duration>(moved));
}

// Copies borrowed text into std::string so a value outlives the caller's buffer, recursing through
// lists and dictionaries; a null char pointer becomes a null value and other alternatives pass
// through.
struct OwnedValue {
  opentracing::Value operator()(const char* text) const {
    if (text == nullptr) return nullptr;
    return std::string(text);
  }
#if VOSTREL_OPENTRACING_ABI >= 3
  opentracing::Value operator()(opentracing::string_view text) const { return std::string(text.data(), text.size()); }
#endif
  opentracing::Value operator()(const opentracing::Values& values) const {
    opentracing::Values copy;
    copy.reserve(values.size());
    for (const auto& element : values) copy.push_back(ownedValue(element));
    return copy;
  }
  opentracing::Value operator()(const opentracing::Dictionary& dictionary) const {
    opentracing::Dictionary copy;
    copy.reserve(dictionary.size());
    for (const auto& entry : dictionary) copy.emplace(entry.first, ownedValue(entry.second));
    return copy;
  }
  template <class T>
  opentracing::Value operator()(const T& plain) const {
    return plain;
  }
};

// Only an integer zero turns the level off; any other type, a string "0" or a double included,
// leaves it on.
struct PriorityLevel {
  bool operator()(int64_t value) const noexcept { return value != 0; }
  bool operator()(uint64_t value) const noexcept { return value != 0; }
  template <class T>
  bool operator()(const T&) const noexcept {
    return true;
  }
};

}  // namespace

int64_t saturatedNanoseconds(std::chrono::nanoseconds a, std::chrono::nanoseconds b) noexcept {
  int64_t difference;
  // Overflow needs operands of opposite sign; with b negative the true difference is above
  // INT64_MAX, otherwise below INT64_MIN.
  if (__builtin_sub_overflow(a.count(), b.count(), &difference)) return b.count() < 0 ? INT64_MAX : INT64_MIN;
  return difference;
}

const SpanContext* ownSpanContext(const opentracing::SpanContext* context) noexcept {
  if (context == nullptr) return nullptr;
  // Our two final classes are recognised by the address of their type_info,
  // where dynamic_cast walks the hierarchy (and type_info's == can fall back
  // to comparing names); any other match is left to dynamic_cast.
  const std::type_info& type = typeid(*context);
  if (&type == &typeid(Span)) return static_cast<const Span*>(context);
  if (&type == &typeid(ImmutableSpanContext)) return static_cast<const ImmutableSpanContext*>(context);
  // A null result means a context from some other tracer.
  return dynamic_cast<const SpanContext*>(context);
}

bool levelFromPriority(const opentracing::Value& value) noexcept {
  return opentracing::util::apply_visitor(PriorityLevel{}, value);
}

opentracing::Value ownedValue(const opentracing::Value& value) {
  return opentracing::util::apply_visitor(OwnedValue{}, value);
}

template <class Visit>
bool Span::guarded(const char* operation, Visit&& visit) const noexcept {
  try {
    visit();
    return true;
  } catch (const std::exception& e) {
    tracer_->logger().log(LogLevel::error, operation, " failed: ", e.what());
    return false;
  }
}

Span::Span(std::shared_ptr<const TracerImpl> tracer, opentracing::string_view operationName,
           const opentracing::StartSpanOptions& options)
    : tracer_(std::move(tracer)), operationName_(operationName.data(), operationName.size()) {
  // Nobody else sees this span yet, so it takes no lock of its own.
  const bool hasParent = checkAndSetParent(options);
  // Correlation and synthetic data always open a trace of their own.
  if (!hasParent || !extraFields_.empty()) {
    traceId_ = generateId();
    parentId_ = 0;
  }
  spanId_ = generateId();

  using namespace std::chrono;
  // A zero timestamp means the caller gave none.
  const bool systemGiven = options.start_system_timestamp.time_since_epoch().count() != 0;
  const bool steadyGiven = options.start_steady_timestamp.time_since_epoch().count() != 0;
  opentracing::SystemTime systemStart;
  if (systemGiven) {
    systemStart = options.start_system_timestamp;
    // With both given, each is kept as is, even if they disagree; with only one, the other is
    // derived through onOtherClock.
    startSteady_ = steadyGiven ? options.start_steady_timestamp : onOtherClock<steady_clock, system_clock>(systemStart);
  } else if (steadyGiven) {
    startSteady_ = options.start_steady_timestamp;
    systemStart = onOtherClock<system_clock, steady_clock>(startSteady_);
  } else {
    startSteady_ = steady_clock::now();
    systemStart = startClock.systemTimeAt(startSteady_);
  }
  // Milliseconds since the epoch, as serialized.
  startTimestamp_ = millisecondsSinceEpoch(systemStart);

  // Of equal keys the last one wins, for the level too.
  for (const auto& tag : options.tags) {
    tags_.set(tag.first, tag.second);
    // level_ keeps the parent's value unless a start tag names the priority.
    if (tag.first == samplingPriority) level_ = levelFromPriority(tag.second);
  }
}

bool Span::checkAndSetParent(const opentracing::StartSpanOptions& options) {
  const auto& references = options.references;
  // Returns whether a parent with non-zero ids was found; no reference or a null one means none.
  if (references.empty()) return false;
  if (references.size() > 1) warnOfReferences(references.size());
  const opentracing::SpanContext* reference = references.front().second;
  if (reference == nullptr) return false;
  // Compared by address, as in ownSpanContext, so a subclass never takes this path.
  if (&typeid(*reference) == &typeid(ImmutableSpanContext)) {
    // An extracted context, the parent of a request's server span. It never
    // changes: its maps are copied whole (most often, not at all), and its
    // class being final, its calls are direct.
    const auto& extracted = static_cast<const ImmutableSpanContext&>(*reference);
    if (!extracted.baggage().empty() || !extracted.extraFields().empty()) copyMapsOf(extracted);
    return inheritFrom(extracted);
  }
  return inheritFromOther(*reference);
}

// Out of line, as the rest of what is rare at a span's start: the common
// path then saves fewer registers.
void Span::warnOfReferences(std::size_t count) const {
  tracer_->logger().log(LogLevel::warn, "Span created with ", count, " references; ignoring all but the first");
}

void Span::copyMapsOf(const ImmutableSpanContext& extracted) {
  // Maps are assigned only when non-empty, leaving the span's own empty maps untouched otherwise.
  if (!extracted.baggage().empty()) baggage_ = extracted.baggage();
  if (!extracted.extraFields().empty()) extraFields_ = extracted.extraFields();
}

bool Span::inheritFromOther(const opentracing::SpanContext& reference) {
  // A foreign context is logged and ignored, so the span starts a new trace.
  const SpanContext* parent = ownSpanContext(&reference);
  if (parent == nullptr) {
    tracer_->logger().log(LogLevel::error, "Passed in span reference of unexpected type");
    return false;
  }
  parent->ForeachBaggageItem([this](const std::string& key, const std::string& value) {
    baggage_.insert_or_assign(key, value);
    return true;
  });
  parent->foreachExtraField([this](const std::string& key, const std::string& value) {
    extraFields_.insert_or_assign(key, value);
    return true;
  });
  return inheritFrom(*parent);
}

template <class Context>
bool Span::inheritFrom(const Context& parent) {
  // Captured headers and level are taken even when both ids are zero, as extraction leaves them
  // when it found captured headers or extra fields but not both id headers; returning false then
  // makes the constructor draw a new trace id.
  capturedHeaders_ = parent.sharedCapturedHeaders();
  level_ = parent.level();
  if (parent.traceId() == 0 && parent.spanId() == 0) return false;
  traceId_ = parent.traceId();
  parentId_ = parent.spanId();
  return true;
}

Span::~Span() {
  // Acquire pairs with the exchange in FinishWithOptions, so a finished span is not finished again
  // here.
  if (!finished_.load(std::memory_order_acquire)) finishAtDestruction();
}

void Span::finishAtDestruction() noexcept {
  opentracing::FinishSpanOptions options;
  options.finish_steady_timestamp = opentracing::SteadyClock::now();
  FinishWithOptions(options);
}

void Span::FinishWithOptions(const opentracing::FinishSpanOptions& options) noexcept {
  // The exchange makes exactly one caller proceed, even across threads; later calls return at
  // once.
  if (finished_.exchange(true, std::memory_order_acq_rel)) return;
  guarded("FinishWithOptions", [&] {
    std::lock_guard<SpinLock> lock(mutex_);
    // With the level off, nothing is recorded and the given log records are dropped.
    if (!level_) return;
    for (const auto& record : options.log_records) {
      // A record with a zero timestamp is stamped with the current time.
      LogEntry entry{logTimestamp(record.timestamp), {}};
      entry.fields.reserve(record.fields.size());
      for (const auto& field : record.fields) entry.fields.emplace_back(field.first, ownedValue(field.second));
      logs_.push_back(std::move(entry));
    }
    ByteBuffer record = serializeSpan(*this, options);
    // A refused record's buffer serves this thread's next span, or is freed
    // with the handle.
    if (!tracer_->sensor().recorder().record(record) && record) keepRefusedRecord(record);
  });
}

void Span::SetOperationName(opentracing::string_view name) noexcept {
  guarded("SetOperationName", [&] {
    std::lock_guard<SpinLock> lock(mutex_);
    operationName_.assign(name.data(), name.size());
  });
}

void Span::SetTag(opentracing::string_view key, const opentracing::Value& value) noexcept {
  guarded("SetTag", [&] {
    std::lock_guard<SpinLock> lock(mutex_);
    tags_.set(key, value);
    if (key == samplingPriority) level_ = levelFromPriority(value);
  });
}

void Span::SetBaggageItem(opentracing::string_view key, opentracing::string_view value) noexcept {
  guarded("SetBaggageItem", [&] {
    std::lock_guard<SpinLock> lock(mutex_);
    // emplace keeps an existing value: the first value set for a key stays.
    baggage_.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  });
}

std::string Span::BaggageItem(opentracing::string_view key) const noexcept {
  std::string value;
  const bool ok = guarded("BaggageItem", [&] {
    std::lock_guard<SpinLock> lock(mutex_);
    const auto item = baggage_.find(std::string(key.data(), key.size()));
    if (item != baggage_.end()) value = item->second;
  });
  // A failed lookup must not return a partly copied value.
  if (!ok) value.clear();
  return value;
}

template <class Fields>
void Span::appendLog(int64_t timestamp, const Fields& fields) {
  LogEntry entry{timestamp, {}};
  entry.fields.reserve(fields.size());
  for (const auto& field : fields) {
    entry.fields.emplace_back(std::string(field.first.data(), field.first.size()), ownedValue(field.second));
  }
  // std::string compares bytes as unsigned characters, a prefix first.
  std::stable_sort(entry.fields.begin(), entry.fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  entry.fields.erase(std::unique(entry.fields.begin(), entry.fields.end(),
                                 [](const auto& a, const auto& b) { return a.first == b.first; }),
                     entry.fields.end());
  std::lock_guard<SpinLock> lock(mutex_);
  logs_.push_back(std::move(entry));
}

void Span::Log(std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>> fields) noexcept {
  guarded("Log", [&] { appendLog(millisecondsSinceEpoch(opentracing::SystemClock::now()), fields); });
}

#if VOSTREL_OPENTRACING_ABI >= 3
void Span::Log(opentracing::SystemTime timestamp,
               std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>> fields) noexcept {
  guarded("Log", [&] { appendLog(logTimestamp(timestamp), fields); });
}

void Span::Log(opentracing::SystemTime timestamp,
               const std::vector<std::pair<opentracing::string_view, opentracing::Value>>& fields) noexcept {
  guarded("Log", [&] { appendLog(logTimestamp(timestamp), fields); });
}

std::unique_ptr<opentracing::SpanContext> Span::Clone() const noexcept {
  try {
    std::lock_guard<SpinLock> lock(mutex_);
    // A snapshot taken under the lock, so later changes to this span do not reach the clone; on
    // failure the error is logged and null is returned.
    return ImmutableSpanContext::sharingHeaders(traceId_, spanId_, level_, true, baggage_, extraFields_,
                                                capturedHeaders_);
  } catch (const std::exception& e) {
    tracer_->logger().log(LogLevel::error, "Clone failed: ", e.what());
    return nullptr;
  }
}

std::string Span::ToTraceID() const noexcept { return hexIdText(traceId_); }

std::string Span::ToSpanID() const noexcept { return hexIdText(spanId_); }
#endif

const opentracing::Tracer& Span::tracer() const noexcept { return *tracer_; }

void Span::ForeachBaggageItem(StringVisitor visitor) const {
  std::lock_guard<SpinLock> lock(mutex_);
  for (const auto& item : baggage_) {
    // The visitor runs while the span's lock is held; returning false stops the walk.
    if (!visitor(item.first, item.second)) return;
  }
}

void Span::foreachExtraField(StringVisitor visitor) const {
  std::lock_guard<SpinLock> lock(mutex_);
  for (const auto& field : extraFields_) {
    if (!visitor(field.first, field.second)) return;
  }
}

bool Span::level() const noexcept {
  std::lock_guard<SpinLock> lock(mutex_);
  return level_;
}

opentracing::expected<void> Span::inject(std::ostream& writer) const {
  std::lock_guard<SpinLock> lock(mutex_);
  // The level written is always true whatever level_ holds; the binary form also carries the extra
  // fields, which the text forms omit.
  return injectSpanContext(writer, traceId_, spanId_, true, baggage_, extraFields_);
}

opentracing::expected<void> Span::inject(const opentracing::TextMapWriter& writer) const {
  std::lock_guard<SpinLock> lock(mutex_);
  return injectSpanContext(writer, traceId_, spanId_, true, baggage_);
}

opentracing::expected<void> Span::inject(const opentracing::HTTPHeadersWriter& writer) const {
  std::lock_guard<SpinLock> lock(mutex_);
  return injectSpanContext(writer, traceId_, spanId_, true, baggage_);
}

}  // namespace vostrel
