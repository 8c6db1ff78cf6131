// Incoming trace contexts, in text (lines of "name:value", as HTTP headers
// and as a text map) and in binary form: any bytes either give a context or
// an error code. A context that was found goes out and comes back in the
// same form unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "support/text_map_carrier.h"
#include "tracing/header_key_set.h"
#include "tracing/identifiers.h"
#include "tracing/propagation.h"

namespace {

using vostrel::StringMap;
using vostrel::fuzz::require;

// What one extraction fills in. The level starts true, so a context that sets no level compares as
// true on the round trip.
struct Context {
  uint64_t traceId = 0;
  uint64_t spanId = 0;
  bool level = true;
  StringMap baggage;
  StringMap extraFields;
  StringMap capturedHeaders;
};

// Splits the input into lines at '\n' and each line at its first ':'. A line with no colon becomes
// a name with an empty value. For example, "a:b:c\nx" gives ("a","b:c") and ("x",""). Nothing is
// trimmed, so a '\r' stays in the value. A final newline adds no empty header.
vostrel::test::Headers headerLines(std::string_view text) {
  vostrel::test::Headers headers;
  while (!text.empty()) {
    const std::size_t lineEnd = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, lineEnd);
    const std::size_t colon = std::min(line.find(':'), line.size());
    headers.emplace_back(std::string(line.substr(0, colon)),
                         std::string(line.substr(std::min(colon + 1, line.size()))));
    text.remove_prefix(std::min(lineEnd + 1, text.size()));
  }
  return headers;
}

// Compare sets how header names are matched during the shared extraction. keys may be null, in
// which case the search captures no headers.
template <class Compare>
opentracing::expected<bool> extract(const vostrel::test::Headers& headers, const vostrel::HeaderKeySet* keys,
                                    Context& context) {
  const vostrel::test::HttpHeadersReader reader(headers);
  return vostrel::extractSpanContextImpl(reader, context.traceId, context.spanId, context.level, keys,
                                         context.baggage, context.extraFields, context.capturedHeaders, Compare{});
}

template <class Compare>
void checkText(const vostrel::test::Headers& headers, const vostrel::HeaderKeySet* keys) {
  Context found;
  const auto result = extract<Compare>(headers, keys, found);
  // Correlation data opens a trace of its own and is not injected: only
  // plain contexts come back as they went out.
  if (!result || !*result || !found.extraFields.empty()) return;
  // Injection gets only the ids, the level and the baggage. That is why those are all the round
  // trip compares.
  vostrel::test::HttpHeadersWriter writer;
  require(static_cast<bool>(vostrel::injectSpanContext(writer, found.traceId, found.spanId, found.level,
                                                       found.baggage)),
          "inject of an extracted context");
  Context again;
  // No key set is passed here, because captured headers were never written out.
  const auto second = extract<Compare>(writer.headers, nullptr, again);
  require(second && *second, "injected context extracts");
  require(again.traceId == found.traceId && again.spanId == found.spanId && again.level == found.level,
          "ids and level survive the round trip");
  require(again.baggage == found.baggage, "baggage survives the round trip");
}

// The same round trip in the stream form. This form carries extra fields, so they must come back
// as well.
void checkBinary(const std::string& bytes) {
  Context found;
  std::istringstream in(bytes);
  const auto result =
      vostrel::extractSpanContext(in, found.traceId, found.spanId, found.level, found.baggage, found.extraFields);
  if (!result || !*result) return;
  std::ostringstream out;
  require(static_cast<bool>(vostrel::injectSpanContext(out, found.traceId, found.spanId, found.level,
                                                       found.baggage, found.extraFields)),
          "binary inject of an extracted context");
  Context again;
  std::istringstream back(out.str());
  const auto second =
      vostrel::extractSpanContext(back, again.traceId, again.spanId, again.level, again.baggage, again.extraFields);
  require(second && *second, "binary context extracts");
  require(again.traceId == found.traceId && again.spanId == found.spanId && again.level == found.level &&
              again.baggage == found.baggage && again.extraFields == found.extraFields,
          "binary round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Built once and shared by every run. The two names differ in case style, which gives the
  // case-insensitive pass something to match.
  static const vostrel::HeaderKeySet captured({"X-Request-Id", "user-agent"});
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const vostrel::test::Headers headers = headerLines(bytes);
  // The same headers go through both name comparisons. Only the case-insensitive pass captures
  // headers.
  checkText<vostrel::CaseInsensitiveKeyCompare>(headers, &captured);
  checkText<vostrel::ExactKeyCompare>(headers, nullptr);
  checkBinary(bytes);
  // Each header value that reads as a hex id must read back as the same value after formatting.
  // The text may still differ, since blanks and leading zeros are accepted on input.
  for (const auto& header : headers) {
    const auto id = vostrel::parseHexId(header.second);
    if (!id) continue;
    char digits[16];
    const auto again = vostrel::parseHexId(vostrel::formatHexId(*id, digits));
    require(again && *again == *id, "hex id round trip");
  }
  return 0;
}
