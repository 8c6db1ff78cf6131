#include "reporting/span_serializer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "agent/secret_filter.h"
#include "plugin/tracer_impl.h"
#include "reporting/json_writer.h"
#include "reporting/plain_json_text.h"
#include "reporting/spare_buffers.h"
#include "runtime/thread_local_slot.h"
#include "tracing/identifiers.h"

namespace vostrel {

namespace {

// Scratch buffers above this size are given back after use, so one huge span
// does not pin its memory in every host thread.
constexpr std::size_t maxKeptScratch = 64 * 1024;

// What a host thread keeps from one span it finishes to the next.
struct ThreadState {
  // Where records are written; see Scratch.
  std::string scratch;
  // The buffer of the thread's last span that the queue refused, reused
  // without a shared write while the queue stays full, and its length.
  ByteBuffer refused{nullptr};
  std::size_t refusedLength = 0;
};

// The calling thread's scratch text. Fragments are copied in place rather
// than through a library append each: a record is a few dozen of them. The
// string's size stays at its capacity between uses, so nothing is cleared;
// position() is the end of what was written.
class Scratch {
 public:
  explicit Scratch(std::string& storage) : storage_(storage) {
    if (storage_.size() < initialSize) initialise();
  }
  ~Scratch() {
    if (storage_.size() > maxKeptScratch) release();
  }

  // Writes of at most room bytes in all after one check for room, through a
  // cursor the compiler keeps in a register; they count as written once the
  // stretch ends.
  class Stretch {
   public:
    Stretch(Scratch& scratch, std::size_t room) : scratch_(scratch) {
      scratch.reserve(room);
      begin_ = at_ = &scratch.storage_[scratch.position_];
    }
    ~Stretch() { scratch_.position_ += static_cast<std::size_t>(at_ - begin_); }
    Stretch(const Stretch&) = delete;
    Stretch& operator=(const Stretch&) = delete;

    template <std::size_t N>
    void literal(const char (&text)[N]) {
      std::memcpy(at_, text, N - 1);
      at_ += N - 1;
    }
    void decimal(int64_t value) { at_ += writeDecimal(value, at_); }

   private:
    Scratch& scratch_;
    char* begin_;
    char* at_;
  };

  template <std::size_t N>
  void literal(const char (&text)[N]) {
    raw(text, N - 1);
  }
  void raw(const char* text, std::size_t length) {
    reserve(length);
    reservedRaw(text, length);
  }
  // Room for length more bytes past position(): what the next writes of
  // reservedRaw take in all must fit in it.
  void reserve(std::size_t length) {
    if (position_ + length > storage_.size()) grow(length);
  }
  void reservedRaw(const char* text, std::size_t length) {
    char* const out = &storage_[position_];
    // Most tags take 8 to 32 bytes: two overlapping copies each, inline,
    // cost less than a call.
    if (length >= 16 && length <= 32) {
      copyBlock<16>(out, text);
      copyBlock<16>(out + length - 16, text + length - 16);
    } else if (length >= 8 && length < 16) {
      copyBlock<8>(out, text);
      copyBlock<8>(out + length - 8, text + length - 8);
    } else {
      std::memcpy(out, text, length);
    }
    position_ += length;
  }
  void decimal(int64_t value) {
    reserve(maxDecimalLength);
    position_ += writeDecimal(value, &storage_[position_]);
  }
  // Text that needs escapes is rewritten by the JSON writer.
  void string(const char* text, std::size_t length) {
    reserve(length + 2);
    char* const out = &storage_[position_];
    if (!PlainJsonText::check<true>(out + 1, text, length)) return escapedString(text, length);
    out[0] = '"';
    out[length + 1] = '"';
    position_ += length + 2;
  }
  void string(const std::string& text) { string(text.data(), text.size()); }
  // Without a filter, the URL as given.
  [[gnu::cold, gnu::noinline]] void unredactedUrl(const char* url, std::size_t length) { string(url, length); }
  // The URL as the filter redacts it, as a JSON string.
  void redactedUrl(const SecretFilter& filter, const char* url, std::size_t length) {
    reserve(length + 2);
    char* const out = &storage_[position_];
    const std::size_t redactedLength = writeRedactedQueryString(out + 1, filter, url, length);
    if (!PlainJsonText::check<false>(nullptr, out + 1, redactedLength)) return escapedRedactedUrl(redactedLength);
    out[0] = '"';
    out[redactedLength + 1] = '"';
    position_ += redactedLength + 2;
  }
  void value(const opentracing::Value& value) {
    if (value.is<std::string>()) return string(value.get<std::string>());
    if (value.is<int64_t>()) return decimal(value.get<int64_t>());
    if (value.is<bool>()) return value.get<bool>() ? literal("true") : literal("false");
    delegate([&](std::string& out) { appendJsonValue(out, value); });
  }
  const char* data() const noexcept { return storage_.data(); }
  std::size_t position() const noexcept { return position_; }

 private:
  static constexpr std::size_t initialSize = 1024;

  // N bytes loaded and stored as one block: the two blocks of reservedRaw()
  // overlap, and write the bytes they share twice, alike.
  template <std::size_t N>
  static void copyBlock(char* out, const char* text) noexcept {
    char block[N];
    std::memcpy(block, text, N);
    std::memcpy(out, block, N);
  }

  // The rare paths stay out of line, so that the hot path of a record is
  // straight code in few cache lines.
  [[gnu::cold, gnu::noinline]] void grow(std::size_t length) {
    storage_.resize(std::max(2 * storage_.size(), position_ + length));
  }
  [[gnu::cold, gnu::noinline]] void initialise() { storage_.resize(initialSize); }
  [[gnu::cold, gnu::noinline]] void release() { std::string().swap(storage_); }
  [[gnu::cold, gnu::noinline]] void escapedString(const char* text, std::size_t length) {
    delegate([&](std::string& target) { appendJsonString(target, text, length); });
  }
  // The redacted URL, written past position(), needs escapes.
  [[gnu::cold, gnu::noinline]] void escapedRedactedUrl(std::size_t redactedLength) {
    const std::string redacted(&storage_[position_ + 1], redactedLength);
    string(redacted);
  }
  // Lets the JSON writer append for the rarer kinds.
  template <class Write>
  void delegate(Write&& write) {
    storage_.resize(position_);
    write(storage_);
    position_ = storage_.size();
    storage_.resize(storage_.capacity());
  }

  std::string& storage_;
  std::size_t position_ = 0;
};

// "key":"value" pairs separated by commas.
void appendStringMembers(Scratch& out, const StringMap& map) {
  bool first = true;
  for (const auto& entry : map) {
    if (!first) out.literal(",");
    first = false;
    out.string(entry.first);
    out.literal(":");
    out.string(entry.second);
  }
}

// Member names already written into one log member; linear while small.
class WrittenKeys {
 public:
  // True when key was not written before (and records it).
  bool insert(const std::string& key) {
    if (!large_.empty()) return large_.insert(key).second;
    if (std::find(small_.begin(), small_.end(), std::string_view(key)) != small_.end()) return false;
    small_.push_back(key);
    if (small_.size() > 16) {
      large_.insert(small_.begin(), small_.end());
      small_.clear();
    }
    return true;
  }
  void clear() {
    small_.clear();
    large_.clear();
  }
  bool empty() const { return small_.empty() && large_.empty(); }

 private:
  std::vector<std::string_view> small_;
  std::unordered_set<std::string_view> large_;
};

// One member per millisecond. Records of the same millisecond are merged in
// recording order rather than dropped, the first value of a key winning, so
// no field is lost and no member name repeats.
void appendLogs(Scratch& out, const std::vector<LogEntry>& logs) {
  std::vector<const LogEntry*> order;
  order.reserve(logs.size());
  for (const auto& entry : logs) order.push_back(&entry);
  const auto earlier = [](const LogEntry* a, const LogEntry* b) { return a->timestamp < b->timestamp; };
  if (!std::is_sorted(order.begin(), order.end(), earlier)) std::stable_sort(order.begin(), order.end(), earlier);

  WrittenKeys written;
  out.literal("{");
  for (std::size_t i = 0; i < order.size(); ++i) {
    const LogEntry& entry = *order[i];
    if (i == 0 || entry.timestamp != order[i - 1]->timestamp) {
      if (i != 0) out.literal("},");
      out.literal("\"");
      out.decimal(entry.timestamp);
      out.literal("\":{");
      written.clear();
    }
    for (const auto& field : entry.fields) {
      const bool first = written.empty();
      if (!written.insert(field.first)) continue;
      if (!first) out.literal(",");
      out.string(field.first);
      out.literal(":");
      out.value(field.second);
    }
  }
  if (!order.empty()) out.literal("}");
  out.literal("}");
}

// The members below are rare on a request span: they stay out of line, so
// that the common record is written by straight code in few cache lines.

[[gnu::cold, gnu::noinline]] void appendExtraFields(Scratch& out, const StringMap& extraFields) {
  for (const auto& field : extraFields) {
    out.literal(",");
    out.string(field.first);
    out.literal(":");
    // Only the synthetic flag is a boolean: a correlation id or type that
    // reads "true" stays the string the agent expects.
    if (field.first == "sy" && (field.second == "true" || field.second == "false")) {
      out.raw(field.second.data(), field.second.size());
    } else {
      out.string(field.second);
    }
  }
}

// Inside the tags; first says whether no tag came before.
[[gnu::cold, gnu::noinline]] void appendCapturedHeaders(Scratch& out, const StringMap& headers, bool first) {
  if (!first) out.literal(",");
  out.literal("\"http.header\":{");
  appendStringMembers(out, headers);
  out.literal("}");
}

[[gnu::cold, gnu::noinline]] void appendLogsAndBaggage(Scratch& out, const std::vector<LogEntry>& logs,
                                                       const StringMap& baggage) {
  if (!logs.empty()) {
    out.literal(",\"logs\":");
    appendLogs(out, logs);
  }
  if (!baggage.empty()) {
    out.literal(",\"baggage\":{");
    appendStringMembers(out, baggage);
    out.literal("}");
  }
}

}  // namespace

ByteBuffer serializeSpan(const Span& span, const opentracing::FinishSpanOptions& options) {
  ThreadState* const state = threadLocalSlot<ThreadState, ThreadState>();
  // A reused buffer keeps its memory on this thread (see SpareBuffers). One
  // the loop thread gave back was read there last, so it is taken and
  // emptied first, and its memory comes over while the record is written.
  const bool own = state != nullptr && state->refused;
  ByteBuffer buffer = own ? std::move(state->refused) : span.tracer_->sensor().recorder().spareBuffer();
  const std::size_t old = own ? state->refusedLength : buffer ? buffer.size() : 0;
  if (!buffer) buffer = ByteBuffer();
  // Drained empty, a buffer frees its memory: one old byte is kept until the
  // record is in, so the record can go where the last one was.
  if (old > 1) buffer.drain(old - 1);

  // Formatting into one string and handing it to the buffer in one append is
  // much cheaper than many small evbuffer appends.
  std::string exitStorage;
  Scratch out(state != nullptr ? state->scratch : exitStorage);

  const auto finish = options.finish_steady_timestamp.time_since_epoch().count() != 0
                          ? options.finish_steady_timestamp
                          : std::chrono::steady_clock::now();
  {
    // The members of fixed form: their names take 32 bytes at most.
    Scratch::Stretch head(out, 32 + 5 * maxDecimalLength);
    head.literal(",{\"t\":");
    head.decimal(static_cast<int64_t>(span.traceId_));
    if (span.parentId_ != 0) {
      head.literal(",\"p\":");
      head.decimal(static_cast<int64_t>(span.parentId_));
    }
    head.literal(",\"s\":");
    head.decimal(static_cast<int64_t>(span.spanId_));
    head.literal(",\"ts\":");
    head.decimal(span.startTimestamp_);
    head.literal(",\"d\":");
    head.decimal(saturatedNanoseconds(finish.time_since_epoch(), span.startSteady_.time_since_epoch()) / 1000000);
  }

  if (!span.extraFields_.empty()) appendExtraFields(out, span.extraFields_);

  out.literal(",\"data\":{\"sdk\":{\"name\":");
  out.string(span.operationName_);

  const StringMap& capturedHeaders = span.capturedHeaders();
  if (!span.tags_.empty() || !capturedHeaders.empty() || !span.baggage_.empty() || !span.logs_.empty()) {
    out.literal(",\"custom\":{\"tags\":{");
    // Borrowed only when a URL is to be redacted.
    std::optional<Borrowed<SecretFilter>> filter;
    bool first = true;
    // Room for all members and the commas between them, checked once: a
    // member's header takes more than its comma, or than the quotes and
    // comma of a URL. A URL may need escapes, which take more: the room is
    // checked again after it.
    out.reserve(span.tags_.storedLength());
    span.tags_.foreachMember([&](const RenderedTags::Member& member) {
      if (!first) out.reservedRaw(",", 1);
      first = false;
      if (!member.rawUrl) return out.reservedRaw(member.text.data(), member.text.size());
      const std::size_t prefix = member.keyLength + 1;  // the key and ':'
      out.reservedRaw(member.text.data(), prefix);
      const char* const url = member.text.data() + prefix;
      const std::size_t urlLength = member.text.size() - prefix;
      if (!filter) filter.emplace(span.tracer_->sensor().borrowSecretFilter());
      if (!*filter) {
        out.unredactedUrl(url, urlLength);
      } else {
        out.redactedUrl(**filter, url, urlLength);
      }
      out.reserve(span.tags_.storedLength());
    });
    if (!capturedHeaders.empty()) appendCapturedHeaders(out, capturedHeaders, first);
    out.literal("}");
    if (!span.logs_.empty() || !span.baggage_.empty()) appendLogsAndBaggage(out, span.logs_, span.baggage_);
    out.literal("}");
  }
  out.literal("}");

  buffer.append(out.data(), out.position());
  if (old > 0) buffer.drain(1);
  return buffer;
}

void keepRefusedRecord(ByteBuffer& record) noexcept {
  const std::size_t length = record.size();
  if (length > maxReusedPieceLength) return;
  ThreadState* const state = existingThreadLocalSlot<ThreadState, ThreadState>();
  if (state == nullptr || state->refused) return;
  state->refused = std::move(record);
  state->refusedLength = length;
}

}  // namespace vostrel
