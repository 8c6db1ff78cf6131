#pragma once

#include <string>
#include <utility>

#include "tracing/span_context.h"

namespace vostrel::test {

// How often a context calls a visitor that answers false at once: through
// its baggage, then through its extra fields.
inline std::pair<int, int> visitsUntilFalse(const SpanContext& context) {
  int baggage = 0, extra = 0;
  context.ForeachBaggageItem([&](const std::string&, const std::string&) {
    ++baggage;
    return false;
  });
  context.foreachExtraField([&](const std::string&, const std::string&) {
    ++extra;
    return false;
  });
  return {baggage, extra};
}

}  // namespace vostrel::test
