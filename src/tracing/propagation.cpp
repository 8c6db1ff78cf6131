#include "tracing/propagation.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <istream>
#include <new>
#include <ostream>
#include <string_view>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "tracing/header_key_set.h"
#include "tracing/identifiers.h"

namespace vostrel {

namespace {

constexpr std::string_view traceIdHeader = "X-VOSTREL-T";
constexpr std::string_view spanIdHeader = "X-VOSTREL-S";
constexpr std::string_view levelHeader = "X-VOSTREL-L";
constexpr std::string_view baggagePrefix = "X-VOSTREL-B-";
constexpr std::string_view syntheticHeader = "X-VOSTREL-SYNTHETIC";

// The parts of the names above that extraction compares separately.
constexpr std::string_view headerPrefix = "X-VOSTREL-";
constexpr std::string_view traceIdSuffix = traceIdHeader.substr(headerPrefix.size());
constexpr std::string_view spanIdSuffix = spanIdHeader.substr(headerPrefix.size());
constexpr std::string_view levelSuffix = levelHeader.substr(headerPrefix.size());
constexpr std::string_view syntheticSuffix = syntheticHeader.substr(headerPrefix.size());
constexpr std::string_view baggageSuffix = baggagePrefix.substr(headerPrefix.size());

constexpr std::string_view correlationTypeTag = "correlationType=";
constexpr std::string_view correlationIdTag = "correlationId=";
constexpr std::size_t maxCorrelationIdLength = 16;

std::string_view toStd(opentracing::string_view s) noexcept { return {s.data(), s.size()}; }
opentracing::string_view toOt(std::string_view s) noexcept { return {s.data(), s.size()}; }

std::error_code notEnoughMemory() { return std::make_error_code(std::errc::not_enough_memory); }
std::error_code ioError() { return std::make_error_code(std::errc::io_error); }

// Host carriers may throw despite their expected<> interface; those
// failures are reported as the carrier's, never passed into the host.
std::error_code carrierFailure() { return opentracing::invalid_carrier_error; }

void insertFirst(StringMap& map, std::string_view key, std::string_view value) { map.try_emplace(key, value); }

void applyLevel(std::string_view value, bool& level, StringMap& extraFields) {
  level = true;
  if (value.empty()) return;
  if (value[0] == '0') {
    level = false;
    return;
  }
  if (value.size() < 2 + correlationTypeTag.size() || value[0] != '1' || value[1] != ',' ||
      value.substr(2, correlationTypeTag.size()) != correlationTypeTag) {
    return;
  }
  const std::string_view rest = value.substr(2 + correlationTypeTag.size());
  const std::size_t semicolon = rest.find(';');
  if (semicolon == std::string_view::npos) return;
  const std::string_view afterSemicolon = rest.substr(semicolon + 1);
  if (afterSemicolon.substr(0, correlationIdTag.size()) != correlationIdTag) return;
  insertFirst(extraFields, "crid", afterSemicolon.substr(correlationIdTag.size(), maxCorrelationIdLength));
  insertFirst(extraFields, "crtp", rest.substr(0, std::min(semicolon, maxCorrelationTypeLength)));
}

template <class T>
void writeRaw(std::ostream& stream, T value) {
  stream.write(reinterpret_cast<const char*>(&value), sizeof value);
}

template <class T>
bool readRaw(std::istream& stream, T& value) {
  return static_cast<bool>(stream.read(reinterpret_cast<char*>(&value), sizeof value));
}

bool fitsBinaryForm(const StringMap& map) noexcept {
  for (const auto& entry : map) {
    if (entry.first.size() > maxBinaryFieldLength || entry.second.size() > maxBinaryFieldLength) return false;
  }
  return true;
}

void writeMap(std::ostream& stream, const StringMap& map) {
  writeRaw(stream, static_cast<uint32_t>(map.size()));
  for (const auto& entry : map) {
    writeRaw(stream, static_cast<uint32_t>(entry.first.size()));
    stream.write(entry.first.data(), static_cast<std::streamsize>(entry.first.size()));
    writeRaw(stream, static_cast<uint32_t>(entry.second.size()));
    stream.write(entry.second.data(), static_cast<std::streamsize>(entry.second.size()));
  }
}

enum class ReadResult { ok, shortRead, corrupted };

ReadResult readField(std::istream& stream, std::string& out) {
  uint32_t length = 0;
  if (!readRaw(stream, length)) return ReadResult::shortRead;
  // The length comes from the wire: bound it before it sizes an allocation.
  if (length > maxBinaryFieldLength) return ReadResult::corrupted;
  out.resize(length);
  if (length != 0 && !stream.read(&out[0], length)) return ReadResult::shortRead;
  return ReadResult::ok;
}

// Extra fields become members of the span record beside its own ("t", "s",
// "d", ...). A record from the wire may carry any key; only the ones this
// system sends are taken, so a sender cannot forge the record's members.
bool isKnownExtraField(const std::string& key) noexcept { return key == "crid" || key == "crtp" || key == "sy"; }

ReadResult readMap(std::istream& stream, StringMap& map, bool (*keep)(const std::string&) noexcept = nullptr) {
  int32_t count = 0;
  if (!readRaw(stream, count)) return ReadResult::shortRead;
  std::string key;
  std::string value;
  // Stops at the first short read, so a forged count cannot spin.
  for (int32_t i = 0; i < count; ++i) {
    ReadResult result = readField(stream, key);
    if (result != ReadResult::ok) return result;
    result = readField(stream, value);
    if (result != ReadResult::ok) return result;
    if (keep == nullptr || keep(key)) map.insert_or_assign(key, value);
  }
  return ReadResult::ok;
}

// value[b]: the digit byte b stands for, or -1. A table: ids are parsed on
// every extraction.
struct HexDigits {
  signed char value[256];
  constexpr HexDigits() : value() {
    for (int b = 0; b < 256; ++b) value[b] = -1;
    for (int d = 0; d < 10; ++d) value['0' + d] = static_cast<signed char>(d);
    for (int d = 0; d < 6; ++d) {
      value['a' + d] = static_cast<signed char>(10 + d);
      value['A' + d] = static_cast<signed char>(10 + d);
    }
  }
};
constexpr HexDigits hexDigits;

int hexDigitValue(unsigned char c) noexcept { return hexDigits.value[c]; }

#if defined(__SSE2__) && defined(__x86_64__)
// Exactly sixteen digits, the form every id header of ours carries, in one
// pass over a vector; false when some byte is not a hexadecimal digit.
bool parseSixteenHexDigits(const char* text, uint64_t& value) noexcept {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  // Setting 0x20 folds A-F onto a-f and nothing else onto them. Bytes from
  // 0x80 up compare as negative, so as neither.
  const __m128i folded = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
  const __m128i isDigit =
      _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(bytes, _mm_set1_epi8('9' + 1)));
  const __m128i isLetter =
      _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('f' + 1)));
  if (_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) != 0xFFFF) return false;
  // The low four bits are the digit; letters count from 1, so add 9.
  const __m128i nibbles =
      _mm_add_epi8(_mm_and_si128(bytes, _mm_set1_epi8(0x0F)), _mm_and_si128(isLetter, _mm_set1_epi8(9)));
  // Each 16-bit lane holds a digit pair, the first in its low byte.
  const __m128i pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibbles, _mm_set1_epi16(0x00FF)), 4),
                                     _mm_srli_epi16(nibbles, 8));
  const uint64_t mostSignificantFirst = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(pairs, pairs)));
  value = __builtin_bswap64(mostSignificantFirst);
  return true;
}
#else
// parseHexId reads them.
bool parseSixteenHexDigits(const char*, uint64_t&) noexcept { return false; }
#endif

// isspace of the "C" locale, whatever locale the host has set.
bool isBlank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The eight bytes at text as one word, in the order a load from memory puts them.
constexpr uint64_t wordOf(std::string_view text) noexcept {
  uint64_t word = 0;
  for (std::size_t i = 0; i < 8; ++i) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const std::size_t shift = 8 * i;
#else
    const std::size_t shift = 8 * (7 - i);
#endif
    word |= uint64_t{static_cast<unsigned char>(text[i])} << shift;
  }
  return word;
}

// Bit 0x20 of each letter among the eight bytes at text.
constexpr uint64_t letterBitsOf(std::string_view text) noexcept {
  char bits[8] = {};
  for (std::size_t i = 0; i < 8; ++i) {
    const char lower = static_cast<char>(text[i] | 0x20);
    bits[i] = lower >= 'a' && lower <= 'z' ? 0x20 : 0;
  }
  return wordOf(std::string_view(bits, 8));
}

uint64_t loadWord(const char* text) noexcept {
  uint64_t word;
  std::memcpy(&word, text, sizeof word);
  return word;
}

// Whether key is headerPrefix and more, compared as KeyCompare compares: the
// ten bytes as two overlapping words. Where case is ignored, a letter's byte
// compares with bit 0x20 set, which only its two cases have; the dashes
// compare exactly.
template <class KeyCompare>
bool hasHeaderPrefix(std::string_view key) noexcept {
  static_assert(headerPrefix.size() > 8 && headerPrefix.size() <= 16);
  constexpr std::size_t tailOffset = headerPrefix.size() - 8;
  constexpr uint64_t headFold = KeyCompare::ignoresCase ? letterBitsOf(headerPrefix) : 0;
  constexpr uint64_t tailFold = KeyCompare::ignoresCase ? letterBitsOf(headerPrefix.substr(tailOffset)) : 0;
  constexpr uint64_t head = wordOf(headerPrefix) | headFold;
  constexpr uint64_t tail = wordOf(headerPrefix.substr(tailOffset)) | tailFold;
  return key.size() > headerPrefix.size() && (loadWord(key.data()) | headFold) == head &&
         (loadWord(key.data() + tailOffset) | tailFold) == tail;
}

// The visitor of one carrier's headers. It sees every header of a request,
// most of them neither ours nor captured, and the id and level headers of
// every traced one: those it decides inline, without a call; the others go
// out of line.
template <class KeyCompare>
class HeaderVisitor {
 public:
  HeaderVisitor(uint64_t& traceId, uint64_t& spanId, bool& level, const HeaderKeySet* headerKeys,
                StringMap& baggage, StringMap& extraFields, StringMap& capturedHeaders, KeyCompare compare) noexcept
      : traceId_(traceId),
        spanId_(spanId),
        level_(level),
        headerKeys_(headerKeys != nullptr && !headerKeys->empty() ? headerKeys : nullptr),
        baggage_(baggage),
        extraFields_(extraFields),
        capturedHeaders_(capturedHeaders),
        compare_(compare) {}

  opentracing::expected<void> operator()(opentracing::string_view key, opentracing::string_view value) {
    const std::string_view k = toStd(key);
    const std::string_view v = toStd(value);
    if (hasHeaderPrefix<KeyCompare>(k) && !tookShort(k, v)) {
      auto taken = takeOurs(k, v);
      if (!taken) return taken;
    }
    if (headerKeys_ != nullptr) return capture(k, v);
    return {};
  }

  int idHeaders() const noexcept { return idHeaders_; }

 private:
  // A header of ours in the form injection writes: an id of sixteen digits,
  // or a level of one byte.
  bool tookShort(std::string_view key, std::string_view value) noexcept {
    if (key.size() != headerPrefix.size() + 1) return false;
    const std::string_view rest = key.substr(headerPrefix.size());
    if (value.size() <= 1 && compare_(toOt(rest), toOt(levelSuffix))) {
      // As applyLevel decides it: only a correlation takes more bytes.
      level_ = value.empty() || value[0] != '0';
      return true;
    }
    if (value.size() != 16) return false;
    uint64_t* const id = idFor(rest);
    uint64_t parsed;
    if (id == nullptr || !parseSixteenHexDigits(value.data(), parsed)) return false;
    *id = parsed;
    ++idHeaders_;
    return true;
  }

  uint64_t* idFor(std::string_view rest) noexcept {
    return compare_(toOt(rest), toOt(traceIdSuffix))  ? &traceId_
           : compare_(toOt(rest), toOt(spanIdSuffix)) ? &spanId_
                                                      : nullptr;
  }

  // A header of ours with the prefix compared already.
  [[gnu::noinline]] opentracing::expected<void> takeOurs(std::string_view key, std::string_view value) {
    const std::string_view rest = key.substr(headerPrefix.size());
    if (uint64_t* const id = idFor(rest)) {
      const auto parsed = parseHexId(toOt(value));
      if (!parsed) return opentracing::make_unexpected(opentracing::span_context_corrupted_error);
      *id = *parsed;
      ++idHeaders_;
      return {};
    }
    try {
      if (compare_(toOt(rest), toOt(levelSuffix))) {
        applyLevel(value, level_, extraFields_);
      } else if (compare_(toOt(rest), toOt(syntheticSuffix))) {
        if (value == "1") insertFirst(extraFields_, "sy", "true");
      } else if (rest.size() > baggageSuffix.size() &&
                 compare_(toOt(rest.substr(0, baggageSuffix.size())), toOt(baggageSuffix))) {
        takeBaggage(rest.substr(baggageSuffix.size()), value);
      }
      return {};
    } catch (const std::bad_alloc&) {
      return opentracing::make_unexpected(notEnoughMemory());
    }
  }

  void takeBaggage(std::string_view key, std::string_view value) {
    if (!baggageOpen_) return;
    const std::size_t bytes = key.size() + value.size();
    if (baggage_.size() < maxExtractedBaggageItems && bytes <= maxExtractedBaggageBytes - baggageBytes_) {
      if (baggage_.try_emplace(key, value).second) baggageBytes_ += bytes;
    } else if (baggage_.count(key) == 0) {
      // No later item may take the place of one left out. A repeat of a key
      // taken leaves none out: the first occurrence wins.
      baggageOpen_ = false;
    }
  }

  [[gnu::noinline]] opentracing::expected<void> capture(std::string_view key, std::string_view value) {
    try {
      if (const std::string* name = headerKeys_->find(toOt(key))) insertFirst(capturedHeaders_, *name, value);
      return {};
    } catch (const std::bad_alloc&) {
      return opentracing::make_unexpected(notEnoughMemory());
    }
  }

  uint64_t& traceId_;
  uint64_t& spanId_;
  bool& level_;
  const HeaderKeySet* const headerKeys_;  // null when nothing is captured
  StringMap& baggage_;
  StringMap& extraFields_;
  StringMap& capturedHeaders_;
  const KeyCompare compare_;
  int idHeaders_ = 0;
  std::size_t baggageBytes_ = 0;
  bool baggageOpen_ = true;
};

}  // namespace

opentracing::expected<void> injectSpanContext(const opentracing::TextMapWriter& writer, uint64_t traceId,
                                              uint64_t spanId, bool level, const StringMap& baggage) {
  try {
    char digits[16];
    // A result of its own per header: assigning each to one shared result
    // would copy its error state every time.
    if (auto result = writer.Set(toOt(traceIdHeader), formatHexId(traceId, digits)); !result) return result;
    if (auto result = writer.Set(toOt(spanIdHeader), formatHexId(spanId, digits)); !result) return result;
    if (auto result = writer.Set(toOt(levelHeader), level ? "1" : "0"); !result) return result;
    if (baggage.empty()) return {};

    std::size_t longestKey = 0;
    for (const auto& entry : baggage) longestKey = std::max(longestKey, entry.first.size());
    std::string key;
    key.reserve(baggagePrefix.size() + longestKey);
    key.assign(baggagePrefix.data(), baggagePrefix.size());
    for (const auto& entry : baggage) {
      key.resize(baggagePrefix.size());
      key.append(entry.first);
      if (auto result = writer.Set(key, entry.second); !result) return result;
    }
    return {};
  } catch (const std::bad_alloc&) {
    return opentracing::make_unexpected(notEnoughMemory());
  } catch (...) {
    return opentracing::make_unexpected(carrierFailure());
  }
}

opentracing::expected<void> injectSpanContext(std::ostream& stream, uint64_t traceId, uint64_t spanId,
                                              bool level, const StringMap& baggage,
                                              const StringMap& extraFields) {
  // Writing what extraction refuses would leave an unreadable record.
  if (!fitsBinaryForm(baggage) || !fitsBinaryForm(extraFields)) {
    return opentracing::make_unexpected(std::make_error_code(std::errc::value_too_large));
  }
  try {
    writeRaw(stream, traceId);
    writeRaw(stream, spanId);
    writeRaw(stream, static_cast<uint8_t>(level ? 1 : 0));
    writeMap(stream, baggage);
    writeMap(stream, extraFields);
    stream.flush();
    if (stream.fail()) return opentracing::make_unexpected(ioError());
    return {};
  } catch (const std::bad_alloc&) {
    return opentracing::make_unexpected(notEnoughMemory());
  } catch (...) {
    // A stream with exceptions enabled.
    return opentracing::make_unexpected(ioError());
  }
}

template <class KeyCompare>
opentracing::expected<bool> extractSpanContextImpl(const opentracing::TextMapReader& reader, uint64_t& traceId,
                                                   uint64_t& spanId, bool& level, const HeaderKeySet* headerKeys,
                                                   StringMap& baggage, StringMap& extraFields,
                                                   StringMap& capturedHeaders, KeyCompare compare) {
  HeaderVisitor<KeyCompare> visit(traceId, spanId, level, headerKeys, baggage, extraFields, capturedHeaders,
                                  compare);
  opentracing::expected<void> result;
  try {
    // By reference: the std::function then needs no allocation per request.
    result = reader.ForeachKey(std::ref(visit));
  } catch (const std::bad_alloc&) {
    return opentracing::make_unexpected(notEnoughMemory());
  } catch (...) {
    return opentracing::make_unexpected(carrierFailure());
  }
  if (!result) return opentracing::make_unexpected(result.error());

  const int idHeaders = visit.idHeaders();
  if (!capturedHeaders.empty() || !extraFields.empty()) {
    if (idHeaders != 2) {
      traceId = 0;
      spanId = 0;
      level = true;
    }
    return true;
  }
  if (idHeaders == 0) return false;
  if (idHeaders == 2) return true;
  return opentracing::make_unexpected(opentracing::span_context_corrupted_error);
}

template opentracing::expected<bool> extractSpanContextImpl<ExactKeyCompare>(
    const opentracing::TextMapReader&, uint64_t&, uint64_t&, bool&, const HeaderKeySet*, StringMap&, StringMap&,
    StringMap&, ExactKeyCompare);
template opentracing::expected<bool> extractSpanContextImpl<CaseInsensitiveKeyCompare>(
    const opentracing::TextMapReader&, uint64_t&, uint64_t&, bool&, const HeaderKeySet*, StringMap&, StringMap&,
    StringMap&, CaseInsensitiveKeyCompare);

opentracing::expected<bool> extractSpanContext(std::istream& stream, uint64_t& traceId, uint64_t& spanId,
                                               bool& level, StringMap& baggage, StringMap& extraFields) {
  try {
    if (stream.fail()) return opentracing::make_unexpected(ioError());
    if (stream.peek() == std::istream::traits_type::eof()) return false;
    uint8_t levelByte = 0;
    if (!readRaw(stream, traceId) || !readRaw(stream, spanId) || !readRaw(stream, levelByte)) {
      return opentracing::make_unexpected(ioError());
    }
    level = levelByte != 0;
    ReadResult result = readMap(stream, baggage);
    if (result == ReadResult::ok) result = readMap(stream, extraFields, isKnownExtraField);
    if (result == ReadResult::corrupted) {
      return opentracing::make_unexpected(opentracing::span_context_corrupted_error);
    }
    if (result == ReadResult::shortRead || stream.fail()) return opentracing::make_unexpected(ioError());
    return true;
  } catch (const std::bad_alloc&) {
    return opentracing::make_unexpected(notEnoughMemory());
  } catch (...) {
    return opentracing::make_unexpected(ioError());
  }
}

opentracing::expected<uint64_t> parseHexId(opentracing::string_view text) noexcept {
  const auto invalid = [] { return opentracing::make_unexpected(std::make_error_code(std::errc::invalid_argument)); };
#if defined(__SSE2__) && defined(__x86_64__)
  if (uint64_t value; text.size() == 16 && parseSixteenHexDigits(text.data(), value)) return value;
#endif
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin == end) return invalid();
  while (begin != end && isBlank(*begin)) ++begin;
  while (end != begin && isBlank(end[-1])) --end;
  if (begin == end) return invalid();
  while (begin != end && *begin == '0') ++begin;
  if (end - begin > 16) {
    return opentracing::make_unexpected(std::make_error_code(std::errc::value_too_large));
  }
  // Checked once at the end: a non-digit makes some value negative.
  uint64_t value = 0;
  int any = 0;
  for (; begin != end; ++begin) {
    const int digit = hexDigitValue(static_cast<unsigned char>(*begin));
    any |= digit;
    value = (value << 4) | static_cast<uint64_t>(digit & 15);
  }
  if (any < 0) return invalid();
  return value;
}

}  // namespace vostrel
