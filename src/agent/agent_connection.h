#pragma once

#include <event2/http.h>
#include <opentracing/string_view.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/logger.h"
#include "plugin/tracer_options.h"
#include "reporting/agent_link.h"
#include "runtime/event_loop.h"
#include "runtime/http_client.h"
#include "runtime/shared_snapshot.h"

namespace vostrel {

class HeaderKeySet;
class SecretFilter;

// The sensor's link to the monitoring agent: finds it among the host
// candidates, announces the process, applies the answer and checks readiness
// until the agent takes spans; starts over when a post fails (reset).
//
// Built on the thread that builds the sensor, before the loop thread starts;
// from then on every member runs on the loop thread, except the snapshots
// (headerKeySet(), secretFilter() and their borrow forms), which any thread
// may call. logger, eventBase and options are not owned and must outlive the
// connection. The loop must not run after destruction: the pending start
// still points here.
class AgentConnection : public AgentLink {
 public:
  // Reads the default gateway from routePath, builds the candidates, makes
  // the retry timers and schedules onStart after options->connect_delay.
  // Throws when a timer cannot be made or scheduling fails.
  AgentConnection(const Logger* logger, EventBase* eventBase, const TracerOptions* options,
                  std::string routePath = "/proc/net/route");
  AgentConnection(const AgentConnection&) = delete;
  AgentConnection& operator=(const AgentConnection&) = delete;
  ~AgentConnection() override;

  // AgentLink, loop thread.
  bool ready() const noexcept override { return ready_; }
  const std::string& spanTail() const noexcept override { return spanTail_; }
  const std::string& tracesPath() const noexcept override { return tracesPath_; }
  HttpConnection& httpConnection() noexcept override { return httpConnection_; }
  // When ready: not ready any more, the default gateway is read again, and
  // the search starts over with the first candidate: at once, unless the
  // last reset already searched at once and the link failed again within
  // lookup_retry_delay of becoming ready; then after lookup_retry_delay.
  // Otherwise nothing (a search is under way).
  void reset() noexcept override;

  // Atomic snapshots, any thread. The header set is null until the first
  // announce; the filter is the default until an answer brings one.
  std::shared_ptr<const HeaderKeySet> headerKeySet() const noexcept { return headerKeySet_.load(); }
  std::shared_ptr<const SecretFilter> secretFilter() const noexcept { return secretFilter_.load(); }
  // Null while the set names no header, as most agents' does: extraction,
  // once per request, then skips the thread's snapshot cache.
  Borrowed<HeaderKeySet> borrowHeaderKeySet() const noexcept {
    if (!capturesHeaders_.load(std::memory_order_acquire)) return Borrowed<HeaderKeySet>(nullptr);
    return headerKeySet_.borrow();
  }
  Borrowed<SecretFilter> borrowSecretFilter() const noexcept { return secretFilter_.borrow(); }

  // State, loop thread.
  const std::vector<std::string>& hostCandidates() const noexcept { return hostCandidates_; }
  uint32_t candidateIndex() const noexcept { return candidateIndex_; }
  const std::string& defaultGateway() const noexcept { return defaultGateway_; }
  const std::string& agentAddress() const noexcept { return agentAddress_; }
  const std::string& readyPath() const noexcept { return readyPath_; }
  const std::string& serviceFragment() const noexcept { return serviceFragment_; }

  // Steps of the search, loop thread; each is a callback or is called from
  // one, and none throws. Public so that a step can be driven on its own.
  // The lookup steps, connectVostrelAgent to scheduleLookupRetry, with
  // reportRequestFailure and rereadGateway, are in agent_host_lookup.cpp.
  void onStart() noexcept;
  // Resolves the current candidate and sets the HTTP connection up for it.
  void connectVostrelAgent() noexcept;
  // Probes the connection's peer with GET "/".
  void lookupAgentHost() noexcept;
  void onLookupResponse(evhttp_request* request) noexcept;
  void tryNextCandidate() noexcept;
  // lookupAgentHost after lookup_retry_delay; a failure is logged, and no
  // search is scheduled then.
  void scheduleLookupRetry() noexcept;
  // Logs message + the reason (failureReason) at error, or at debug when
  // error is false and the request did not fail for want of resources, then
  // tries the next candidate.
  void reportRequestFailure(opentracing::string_view message, evhttp_request* request, bool error) noexcept;
  void sendDiscovery() noexcept;
  void onDiscoveryResponse(evhttp_request* request) noexcept;
  void sendReadyCheck() noexcept;
  void onReadyCheckResponse(evhttp_request* request) noexcept;
  void retryReadyCheck() noexcept;

 private:
  void onRequestError(evhttp_request_error error) noexcept;
  void rereadGateway() noexcept;
  void applyDiscoveryResponse(const std::string& body);

  const Logger* logger_;
  EventBase* eventBase_;
  const TracerOptions* options_;
  HttpConnection httpConnection_;
  const std::string routePath_;
  std::string defaultGateway_;
  bool ready_ = false;
  std::chrono::steady_clock::time_point readySince_;
  // Whether the last reset searched at once; cleared by a reset that comes
  // after the link worked for lookup_retry_delay.
  bool searchedAtOnce_ = false;
  std::string agentAddress_;
  std::string tracesPath_;
  std::string readyPath_;
  std::string serviceFragment_;
  std::string spanTail_;
  // Read by host threads.
  SharedSnapshot<HeaderKeySet> headerKeySet_;
  // Whether headerKeySet_ names a header; set after the set is stored.
  std::atomic<bool> capturesHeaders_{false};
  SharedSnapshot<SecretFilter> secretFilter_;
  std::vector<std::string> hostCandidates_;
  uint32_t candidateIndex_ = 0;
  HttpRequest currentRequest_;
  uint32_t lastRequestError_ = 0;
  int32_t readyChecksLeft_ = 0;
  // Made ahead, so that scheduling a retry allocates nothing: a retry that
  // could not be scheduled would leave the search stopped for good.
  OneShotTimer lookupRetry_;
  OneShotTimer readyRetry_;
};

}  // namespace vostrel
