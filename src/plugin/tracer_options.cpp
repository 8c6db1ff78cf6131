/*
 * Builds tracer options in two steps. parseConfiguration reads a flat JSON object with the cursor
 * helpers from the JSON reader; unknown names and out-of-range numbers throw ParseError.
 * applyEnvironment then fills in defaults and lets VOSTREL_ environment variables override the
 * result, logging and skipping a bad numeric variable. The two must run in that order, because the
 * port and buffer-cap defaults are applied only where the parsed value is still 0.
 */
#include "plugin/tracer_options.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "agent/json_reader.h"

namespace vostrel {

namespace {

constexpr uint16_t defaultAgentPort = 42699;
// Both defaults are applied by applyEnvironment only to a field still at 0, so a configured value
// is never replaced by them.
constexpr int64_t defaultMaxBufferedSpans = 1000;
// The span queue holds one slot more than the cap, in a 32-bit count.
constexpr int64_t largestMaxBufferedSpans = INT32_MAX - 1;

// The match is exact and case-sensitive: "Debug" or "info " throws ParseError naming the word.
LogLevel parseLogLevel(const std::string& word) {
  if (word == "debug") return LogLevel::debug;
  if (word == "info") return LogLevel::info;
  if (word == "warn") return LogLevel::warn;
  if (word == "error") return LogLevel::error;
  if (word == "off") return LogLevel::off;
  throw ParseError("unexpected log level " + word);
}

// Unset and empty variables both count as absent.
const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The variable's number when it lies in [min, max]; any other value logs
// one error line and counts as absent. The range is checked before the
// caller narrows, so that 4294975488 is not taken as port 8192.
std::optional<long> environmentNumber(const char* name, long min, long max, const Logger& logger) {
  const char* text = environment(name);
  if (text == nullptr) return std::nullopt;
  // strtol stops at the first non-digit and gives 0 when there are no digits, so "80x" reads as 80
  // and "abc" as 0, which both callers' minimum of 1 rejects; an out-of-range text saturates to
  // LONG_MAX or LONG_MIN and fails the range check too.
  const long number = std::strtol(text, nullptr, 10);
  if (number >= min && number <= max) return number;
  logger.log(LogLevel::error, "invalid value for ", name, " \"", text, "\"");
  return std::nullopt;
}

}  // namespace

TracerOptions parseConfiguration(const char* configuration) {
  TracerOptions options;
  // A null configuration is read as an empty text, which then goes through the same "{"
  // expectation.
  const char* cursor = configuration != nullptr ? configuration : "";
  const char* const end = cursor + std::strlen(cursor);
  skipWhitespace(cursor, end);
  expect(cursor, end, "{", 1);
  skipWhitespace(cursor, end);
  // Guards the dereference below when the text ends right after "{".
  if (cursor == end) throw ParseError("expected }");
  // "{}" keeps every default. It is handled here because the loop always starts by parsing a
  // member name.
  if (*cursor == '}') return options;
  std::string name;
  std::string text;
  for (;;) {
    skipWhitespace(cursor, end);
    parseString(name, cursor, end);
    expectAfterWhitespace(cursor, end, ":", 1);
    skipWhitespace(cursor, end);
    if (name == "service") {
      parseString(options.service, cursor, end);
    } else if (name == "agent_host") {
      parseString(options.agent_host, cursor, end);
    } else if (name == "agent_port") {
      const int64_t port = parseInteger(cursor, end);
      // The unsigned cast turns a negative port into a huge value, so one comparison rejects both
      // -1 and 65536. Port 0 passes and stays "not given".
      if (static_cast<uint64_t>(port) > 65535) {
        throw ParseError("Invalid agent_port: " + std::to_string(port));
      }
      options.agent_port = static_cast<uint16_t>(port);
    } else if (name == "max_buffered_spans") {
      const int64_t cap = parseInteger(cursor, end);
      if (cap < 1 || cap > largestMaxBufferedSpans) {
        throw ParseError("Invalid max_buffered_spans: " + std::to_string(cap));
      }
      options.max_buffered_spans = cap;
    } else if (name == "log_level") {
      parseString(text, cursor, end);
      options.log_level = parseLogLevel(text);
    } else {
      // Duplicate members are not detected: a later one overwrites the earlier value.
      throw ParseError("Unrecognized field: " + name);
    }
    skipWhitespace(cursor, end);
    if (cursor == end) throw ParseError("missing characters");
    const char next = *cursor++;
    // Returns at the closing brace without looking further, so anything after it is never read.
    if (next == '}') return options;
    if (next != ',') throw ParseError(std::string("Unexpected token ") + next);
  }
}

void applyEnvironment(TracerOptions& options, Logger& logger) {
  // Any non-empty VOSTREL_DEV forces debug whatever log_level says.
  logger.setThreshold(environment("VOSTREL_DEV") != nullptr ? LogLevel::debug
                                                             : options.log_level);

  if (const char* host = environment("VOSTREL_AGENT_HOST")) options.agent_host = host;

  // The default is set before the variable is read, so the variable overrides both a configured
  // and a default port.
  if (options.agent_port == 0) options.agent_port = defaultAgentPort;
  // The range 1..65535 makes the narrowing exact. Unlike "agent_port": 0 in the configuration, a 0
  // here is refused and logged.
  if (const auto port = environmentNumber("VOSTREL_AGENT_PORT", 1, 65535, logger)) {
    options.agent_port = static_cast<uint16_t>(*port);
  }

  if (const char* service = environment("VOSTREL_SERVICE_NAME")) options.service = service;

  if (options.max_buffered_spans == 0) options.max_buffered_spans = defaultMaxBufferedSpans;
  // Uses the same upper bound as the configuration check, so both sources give the span queue a
  // cap it can count.
  if (const auto cap = environmentNumber("VOSTREL_MAX_BUFFERED_SPANS", 1, largestMaxBufferedSpans, logger)) {
    options.max_buffered_spans = *cap;
  }
}

}  // namespace vostrel
