// The configuration text the host hands MakeTracer: any bytes either give
// options or raise ParseError, and options read from a valid JSON object say
// what a full parser reads there. After the first zero byte come the four
// environment variables, zero-separated: whatever they hold, the options
// end with a usable port and buffer cap.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/json_reader.h"
#include "fuzz_input.h"
#include "plugin/tracer_options.h"

namespace {

using vostrel::fuzz::require;

void compareWithJson(const std::string& text, const vostrel::TracerOptions& options) {
  // The reader keeps \u escapes above 0xFF and "\/" as they stand, and
  // takes a number up to its first non-digit: compare only where both read
  // alike.
  if (text.find("\\u") != std::string::npos || text.find("\\/") != std::string::npos ||
      !nlohmann::json::accept(text)) {
    return;
  }
  const auto json = nlohmann::json::parse(text);
  if (json.contains("service")) require(json["service"] == options.service, "service");
  if (json.contains("agent_host")) require(json["agent_host"] == options.agent_host, "agent_host");
  if (json.contains("agent_port")) require(json["agent_port"] == options.agent_port, "agent_port");
  if (json.contains("max_buffered_spans")) {
    require(json["max_buffered_spans"] == options.max_buffered_spans, "max_buffered_spans");
  }
}

void applyEnvironment(std::string_view variables, vostrel::TracerOptions options) {
  static const char* const names[] = {"VOSTREL_AGENT_HOST", "VOSTREL_AGENT_PORT", "VOSTREL_SERVICE_NAME",
                                      "VOSTREL_MAX_BUFFERED_SPANS"};
  for (const char* name : names) {
    const std::size_t end = variables.find('\0');
    setenv(name, std::string(variables.substr(0, end)).c_str(), 1);
    variables.remove_prefix(end == std::string_view::npos ? variables.size() : end + 1);
  }
  static vostrel::Logger* const logger = [] {
    auto* quiet = new vostrel::Logger();
    quiet->setSink([](vostrel::LogLevel, int, opentracing::string_view) {});
    return quiet;
  }();
  vostrel::applyEnvironment(options, *logger);
  require(options.agent_port >= 1, "a port");
  require(options.max_buffered_spans >= 1 && options.max_buffered_spans < INT32_MAX, "a buffer cap");
  for (const char* name : names) unsetenv(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t zero = bytes.find('\0');
  const std::string text = bytes.substr(0, zero);
  vostrel::TracerOptions options;
  try {
    options = vostrel::parseConfiguration(text.c_str());
  } catch (const vostrel::ParseError&) {
    return 0;
  }
  compareWithJson(text, options);
  if (zero != std::string::npos) applyEnvironment(std::string_view(bytes).substr(zero + 1), options);
  return 0;
}
