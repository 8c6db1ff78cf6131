/*
 * Builds tracer options for an agent on the loopback address at the given port, with short
 * connect, retry and flush delays so sensor tests finish quickly.
 */
#include "support/sensor_options.h"

namespace vostrel::test {

TracerOptions shortDelayOptions(uint16_t agentPort) {
  TracerOptions options;
  options.service = "sensor-test";
  options.agent_host = "127.0.0.1";
  options.agent_port = agentPort;
  options.max_buffered_spans = 1000;
  options.http_timeout = 30000000;
  options.connect_delay = 10000;
  options.lookup_retry_delay = 50000;
  options.ready_retry_delay = 20000;
  options.flush_interval = 20000;
  return options;
}

}  // namespace vostrel::test
