// The configuration text the host hands MakeTracer: any bytes either give
// options or raise ParseError.

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/json_reader.h"
#include "plugin/tracer_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    vostrel::parseConfiguration(text.c_str());
  } catch (const vostrel::ParseError&) {
  }
  return 0;
}
