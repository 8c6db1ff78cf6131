// The agent's answer to the announce: any bytes either give a response or
// raise the parser's runtime error; a secrets object builds a filter that
// matches names without hanging.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "agent/discovery_response.h"
#include "plugin/logger.h"

namespace {

const vostrel::Logger& quietLogger() {
  static vostrel::Logger* const logger = [] {
    auto* quiet = new vostrel::Logger();
    quiet->setThreshold(vostrel::LogLevel::off);
    return quiet;
  }();
  return *logger;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  try {
    const vostrel::DiscoveryResponse response =
        vostrel::parseDiscoveryResponse(quietLogger(), reinterpret_cast<const char*>(data), size);
    if (response.secrets) {
      const std::string name(vostrel::SecretFilter::maxRegexNameLength, 'a');
      response.secrets->matches(name.data(), name.size());
      response.secrets->matches("password", 8);
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
