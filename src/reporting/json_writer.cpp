/*
 * Writes JSON fragments to any output with an appendRaw overload; the templates are instantiated
 * here for ByteBuffer and std::string. Strings are escaped through a table built at compile time
 * that maps each byte to its escape. appendEscaped copies each run of plain bytes with one append
 * and writes the table's escape between runs. ValueWriter handles opentracing's value variant and
 * recurses through appendJsonValue for arrays and dictionaries. Numbers are formatted without
 * printf, so the host's locale cannot change them.
 */
#include "reporting/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "reporting/plain_json_text.h"
#include "tracing/identifiers.h"

namespace vostrel {

// Plain means every byte lies in 0x20..0x7E and is neither a quotation mark nor a backslash:
// exactly the bytes whose escape length in the table is 0.
bool isPlainJsonText(const char* text, std::size_t length) noexcept {
  return PlainJsonText::check<false>(nullptr, text, length);
}

bool copyPlainJsonText(char* out, const char* text, std::size_t length) noexcept {
  return PlainJsonText::check<true>(out, text, length);
}

namespace {

// Built at compile time, so writers work during static initialisation too.
struct EscapeTable {
  // text[b] holds length[b] bytes; length 0 means the byte is written as is.
  char text[256][6];
  unsigned char length[256];
  constexpr EscapeTable() : text{}, length{} {
    const char hex[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
      if (b < 0x20 || b >= 0x7F) {
        const char escaped[6] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15]};
        for (int i = 0; i < 6; ++i) text[b][i] = escaped[i];
        length[b] = 6;
      }
    }
    shortEscape(0x08, 'b');
    shortEscape(0x09, 't');
    shortEscape(0x0A, 'n');
    shortEscape(0x0C, 'f');
    shortEscape(0x0D, 'r');
    shortEscape('"', '"');
    shortEscape('\\', '\\');
  }
  constexpr void shortEscape(int b, char c) {
    text[b][0] = '\\';
    text[b][1] = c;
    length[b] = 2;
  }
};

constexpr EscapeTable escapeTable;

template <class Out>
void appendDouble(Out& out, double value) {
  // NaN and the infinities have no JSON number form, so they are written as quoted strings.
  if (std::isnan(value)) return appendRaw(out, "\"NaN\"", 5);
  if (std::isinf(value)) return appendRaw(out, std::signbit(value) ? "\"-Inf\"" : "\"+Inf\"", 6);
  // "%f" as the "C" locale writes it: snprintf would follow the host's
  // LC_NUMERIC, and a decimal comma breaks the whole batch's JSON. The
  // largest double has 309 integer digits, plus sign, point and 6 decimals.
  char text[std::numeric_limits<double>::max_exponent10 + 20];
  // Fixed notation with six decimals: 1.5 is written as 1.500000 and 1e20 as
  // 100000000000000000000.000000.
  const auto written = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 6);
  appendRaw(out, text, static_cast<std::size_t>(written.ptr - text));
}

template <class Out>
struct ValueWriter {
  Out& out;
  void operator()(bool value) const { value ? appendRaw(out, "true", 4) : appendRaw(out, "false", 5); }
  void operator()(double value) const { appendDouble(out, value); }
  void operator()(int64_t value) const { appendDecimal(out, value); }
  void operator()(uint64_t value) const { appendUnsigned(out, value); }
  void operator()(const std::string& value) const { appendJsonString(out, value.data(), value.size()); }
#if VOSTREL_OPENTRACING_ABI >= 3
  void operator()(opentracing::string_view value) const { appendJsonString(out, value.data(), value.size()); }
#endif
  void operator()(std::nullptr_t) const { appendRaw(out, "null", 4); }
  void operator()(const char* value) const {
    // A null pointer becomes JSON null rather than being passed to length().
    if (value == nullptr) return appendRaw(out, "null", 4);
    appendJsonString(out, value, std::char_traits<char>::length(value));
  }
  void operator()(const opentracing::Values& values) const {
    appendRaw(out, "[", 1);
    bool first = true;
    for (const auto& element : values) {
      if (!first) appendRaw(out, ",", 1);
      first = false;
      appendJsonValue(out, element);
    }
    appendRaw(out, "]", 1);
  }
  void operator()(const opentracing::Dictionary& dictionary) const {
    appendRaw(out, "{", 1);
    bool first = true;
    for (const auto& entry : dictionary) {
      if (!first) appendRaw(out, ",", 1);
      first = false;
      // Keys are escaped like any other string.
      appendJsonString(out, entry.first.data(), entry.first.size());
      appendRaw(out, ":", 1);
      appendJsonValue(out, entry.second);
    }
    appendRaw(out, "}", 1);
  }
};

}  // namespace

template <class Out>
void appendEscaped(Out& out, const char* text, std::size_t length) {
  // run marks the first byte not yet written. Each escape first flushes [run, p), so a"b takes
  // three appends: a, then \", then b.
  const char* run = text;
  const char* const end = text + length;
  for (const char* p = text; p != end; ++p) {
    const unsigned char byte = static_cast<unsigned char>(*p);
    const unsigned escapedLength = escapeTable.length[byte];
    if (escapedLength == 0) continue;
    if (p != run) appendRaw(out, run, static_cast<std::size_t>(p - run));
    appendRaw(out, escapeTable.text[byte], escapedLength);
    run = p + 1;
  }
  if (end != run) appendRaw(out, run, static_cast<std::size_t>(end - run));
}

template <class Out>
void appendJsonString(Out& out, const char* text, std::size_t length) {
  appendRaw(out, "\"", 1);
  appendEscaped(out, text, length);
  appendRaw(out, "\"", 1);
}

template <class Out>
void appendDecimal(Out& out, int64_t value) {
  appendRaw(out, formatDecimal(value));
}

template <class Out>
void appendUnsigned(Out& out, uint64_t value) {
  // Twenty digits hold the largest uint64_t, 18446744073709551615. Digits are written from the end
  // backwards, and the do-while makes 0 produce "0".
  char text[20];
  char* p = text + sizeof(text);
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  appendRaw(out, p, static_cast<std::size_t>(text + sizeof(text) - p));
}

template <class Out>
void appendJsonValue(Out& out, const opentracing::Value& value) {
  opentracing::util::apply_visitor(ValueWriter<Out>{out}, value);
}

// The templates are defined only in this file, so only the output types instantiated below link.
#define VOSTREL_INSTANTIATE_JSON_WRITER(Out)                                  \
  template void appendEscaped<Out>(Out&, const char*, std::size_t);          \
  template void appendJsonString<Out>(Out&, const char*, std::size_t);       \
  template void appendDecimal<Out>(Out&, int64_t);                           \
  template void appendUnsigned<Out>(Out&, uint64_t);                         \
  template void appendJsonValue<Out>(Out&, const opentracing::Value&);

VOSTREL_INSTANTIATE_JSON_WRITER(ByteBuffer)
VOSTREL_INSTANTIATE_JSON_WRITER(std::string)

}  // namespace vostrel
