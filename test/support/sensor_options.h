#pragma once

#include <cstdint>

#include "plugin/tracer_options.h"

namespace vostrel::test {

// Options for a sensor built directly in a test: the agent at 127.0.0.1 on
// agentPort, and delays of milliseconds where the defaults are seconds.
TracerOptions shortDelayOptions(uint16_t agentPort);

}  // namespace vostrel::test
