// The fast encoders and decoders against plain references: hex ids (a vector
// path for sixteen digits), the JSON text check and escaping (word at a
// time), decimals (digit pairs in a word) and doubles; the JSON reader's
// strings, integers and skipped values against a full JSON parser. Every
// text sits in a heap block of its exact size, so a read past it is caught.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/json_reader.h"
#include "fuzz_input.h"
#include "reporting/json_writer.h"
#include "tracing/identifiers.h"
#include "tracing/propagation.h"

namespace {

using vostrel::fuzz::FuzzInput;
using vostrel::fuzz::asParsed;
using vostrel::fuzz::require;

// Optional blanks ("C" isspace) around at most sixteen significant digits.
std::optional<uint64_t> referenceHexId(const std::string& text) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  if (begin == end) return std::nullopt;
  uint64_t value = 0;
  int significant = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (value != 0 || digit != 0) ++significant;
    if (significant > 16) return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

std::string referenceEscape(const std::string& text) {
  std::string out;
  for (const unsigned char b : text) {
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20 || b >= 0x7F) {
          char escaped[7];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", b);
          out += escaped;
        } else {
          out += static_cast<char>(b);
        }
    }
  }
  return out;
}

// A text in a block of its own size.
struct Exact {
  explicit Exact(const std::string& text) : data(new char[text.size()]), size(text.size()) {
    std::memcpy(data, text.data(), size);
  }
  ~Exact() { delete[] data; }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
  char* data;
  std::size_t size;
};


void checkHexId(const std::string& text) {
  const Exact exact(text);
  const auto parsed = vostrel::parseHexId({exact.data, exact.size});
  const auto expected = referenceHexId(text);
  require(static_cast<bool>(parsed) == expected.has_value(), "hex id accepted as the reference accepts it");
  if (parsed) require(*parsed == *expected, "hex id value");
}

void checkText(const std::string& text) {
  const Exact exact(text);
  const std::string expected = referenceEscape(text);
  require(vostrel::isPlainJsonText(exact.data, exact.size) == (expected == text), "plain text check");
  const Exact copy(std::string(text.size(), '\0'));
  require(vostrel::copyPlainJsonText(copy.data, exact.data, exact.size) == (expected == text), "copying text check");
  require(expected != text || std::memcmp(copy.data, text.data(), text.size()) == 0, "plain text copy");
  std::string escaped;
  vostrel::appendEscaped(escaped, exact.data, exact.size);
  require(escaped == expected, "escaping");
  // The writer's string reads back as the same bytes, with our reader and
  // with a full parser.
  std::string quoted;
  vostrel::appendJsonString(quoted, exact.data, exact.size);
  const Exact quotedExact(quoted);
  const char* cursor = quotedExact.data;
  std::string decoded;
  vostrel::parseString(decoded, cursor, quotedExact.data + quotedExact.size);
  require(decoded == text && cursor == quotedExact.data + quotedExact.size, "written string reads back");
  require(nlohmann::json::parse(quoted).get<std::string>() == asParsed(text), "written string parses");
}

void checkNumbers(uint64_t bits) {
  char digits[vostrel::maxDecimalLength];
  const auto signedValue = static_cast<int64_t>(bits);
  require(std::string(digits, vostrel::writeDecimal(signedValue, digits)) == std::to_string(signedValue),
          "signed decimal");
  // Small magnitudes take other branches: try each digit count.
  const int64_t small = signedValue % 1000000000000000000LL / static_cast<int64_t>(1 + bits % 997);
  require(std::string(digits, vostrel::writeDecimal(small, digits)) == std::to_string(small), "short decimal");
  std::string text;
  vostrel::appendUnsigned(text, bits);
  require(text == std::to_string(bits), "unsigned decimal");
  double real;
  std::memcpy(&real, &bits, sizeof real);
  text.clear();
  vostrel::appendJsonValue(text, opentracing::Value(real));
  if (real != real) {
    require(text == "\"NaN\"", "NaN");
  } else if (real - real != 0) {
    require(text == (real < 0 ? "\"-Inf\"" : "\"+Inf\""), "infinity");
  } else {
    std::vector<char> printed(400);
    std::snprintf(printed.data(), printed.size(), "%.6f", real);
    require(text == printed.data(), "double as %f");
  }
}

// The reader on any bytes: never past the end, and where a full parser
// accepts the text, the same answer.
void checkReader(const std::string& text) {
  const Exact exact(text);
  const char* const end = exact.data + exact.size;
  // The full parser takes a zero byte for the end of the input.
  const bool valid = text.find('\0') == std::string::npos && nlohmann::json::accept(text);

  const char* cursor = exact.data;
  std::string decoded;
  bool read = true;
  try {
    vostrel::parseString(decoded, cursor, end);
  } catch (const vostrel::ParseError&) {
    read = false;
  }
  if (valid) {
    const nlohmann::json parsed = nlohmann::json::parse(text);
    // The reader keeps \u escapes above 0xFF and "\/" as they stand.
    if (parsed.is_string() && text.find("\\u") == std::string::npos && text.find("\\/") == std::string::npos &&
        !text.empty() && text[0] == '"') {
      require(read && decoded == parsed.get<std::string>(), "string as a full parser reads it");
    }
  }

  cursor = exact.data;
  bool skipped = true;
  try {
    vostrel::skipValue(cursor, end);
  } catch (const vostrel::ParseError&) {
    skipped = false;
  }
  if (valid) require(skipped && cursor == end, "a valid document is skipped whole");

  cursor = exact.data;
  try {
    const int64_t value = vostrel::parseInteger(cursor, end);
    const std::string copy(text);
    char* stop = nullptr;
    errno = 0;
    const long long expected = std::strtoll(copy.c_str(), &stop, 10);
    require(errno == 0 && value == expected, "integer as strtoll reads it");
    if (stop != copy.c_str()) require(cursor == exact.data + (stop - copy.c_str()), "integer end");
  } catch (const vostrel::ParseError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  FuzzInput in(data, size);
  checkNumbers(in.integer());
  checkHexId(bytes);
  // Sixteen bytes, the vector path, from anywhere in the input.
  if (size >= 16) checkHexId(bytes.substr(in.byte() % (size - 15), 16));
  checkText(bytes);
  checkReader(bytes);
  return 0;
}
