#include "agent/agent_connection.h"

#include <event2/buffer.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "agent/agent_host_lookup.h"
#include "agent/discovery_response.h"
#include "agent/process_info.h"
#include "agent/secret_filter.h"
#include "reporting/byte_buffer.h"
#include "reporting/json_writer.h"
#include "runtime/peer_text.h"
#include "tracing/header_key_set.h"

namespace vostrel {

namespace {

constexpr int32_t readyChecksPerAnnounce = 10;
// The uuid goes into the record of every span of every batch: a longer one
// would multiply each batch (at 4 MiB, a batch of 1000 spans is 4 GiB).
constexpr std::size_t maxAgentUuidLength = 1024;

}  // namespace

AgentConnection::AgentConnection(const Logger* logger, EventBase* eventBase, const TracerOptions* options,
                                 std::string routePath)
    : logger_(logger),
      eventBase_(eventBase),
      options_(options),
      httpConnection_(*eventBase, options->http_timeout),
      routePath_(std::move(routePath)),
      defaultGateway_(readDefaultGateway(routePath_)),
      secretFilter_(std::make_shared<const SecretFilter>("contains-ignore-case",
                                                         std::vector<std::string>{"key", "pass", "secret"})),
      hostCandidates_(buildHostCandidates(options->agent_host, defaultGateway_)),
      lookupRetry_(*eventBase, eventCallback<&AgentConnection::lookupAgentHost>, this),
      readyRetry_(*eventBase, eventCallback<&AgentConnection::sendReadyCheck>, this) {
  if (!options_->service.empty()) {
    serviceFragment_ = ",\"service\":";
    appendJsonString(serviceFragment_, options_->service);
  }
  onTimeout(*eventBase_, options_->connect_delay, eventCallback<&AgentConnection::onStart>, this);
}

AgentConnection::~AgentConnection() { currentRequest_.reset(); }

void AgentConnection::onRequestError(evhttp_request_error error) noexcept {
  lastRequestError_ = static_cast<uint32_t>(error);
}

void AgentConnection::onStart() noexcept {
  logger_->log(LogLevel::debug, "attempting to connect to Vostrel agent at ", hostCandidates_.front(), ":",
               options_->agent_port);
  connectVostrelAgent();
  lookupAgentHost();
}

void AgentConnection::sendDiscovery() noexcept {
  try {
    currentRequest_ = HttpRequest(memberCallback<&AgentConnection::onDiscoveryResponse>,
                                  memberCallback<&AgentConnection::onRequestError>, this);
    // Bytes left after the probe's answer close its socket when the
    // announce is sent: the body must not name that socket then.
    httpConnection_.dropUnaskedInput();
    ByteBuffer body;
    writeDiscoveryRequest(body, httpConnection_.socket());
    if (logger_->debugEnabled()) logger_->log(LogLevel::debug, "Sending discovery request ", body.toString());
    body.moveInto(currentRequest_.body());
    currentRequest_.send(httpConnection_, EVHTTP_REQ_PUT, "/com.vostrel.plugin.cpp.discovery");
  } catch (const std::exception& e) {
    logger_->log(LogLevel::error, "discovery failed: ", e.what());
    tryNextCandidate();
  }
}

void AgentConnection::onDiscoveryResponse(evhttp_request* request) noexcept {
  if (requestFailed(request)) {
    reportRequestFailure("discovery request failed: ", request, true);
    return;
  }
  const int status = evhttp_request_get_response_code(request);
  if (status != 200) {
    logger_->log(LogLevel::error, "discovery request failed with ", status, ": ", reasonPhrase(request));
    tryNextCandidate();
    return;
  }
  try {
    applyDiscoveryResponse(textOf(evhttp_request_get_input_buffer(request)));
  } catch (const std::exception& e) {
    logger_->log(LogLevel::error, "discovery failed: ", e.what());
    tryNextCandidate();
    return;
  }
  readyChecksLeft_ = readyChecksPerAnnounce;
  sendReadyCheck();
}

void AgentConnection::applyDiscoveryResponse(const std::string& body) {
  if (logger_->debugEnabled()) logger_->log(LogLevel::debug, "Received discovery response ", quotePeerText(body));
  DiscoveryResponse response = parseDiscoveryResponse(*logger_, body.data(), body.size());
  if (response.agentUuid.size() > maxAgentUuidLength) {
    throw std::runtime_error("agentUuid of " + std::to_string(response.agentUuid.size()) +
                             " bytes is longer than " + std::to_string(maxAgentUuidLength));
  }
  const bool capturesHeaders = !response.extraHeaders.empty();
  headerKeySet_.store(std::make_shared<HeaderKeySet>(std::move(response.extraHeaders)));
  capturesHeaders_.store(capturesHeaders, std::memory_order_release);
  if (response.secrets) secretFilter_.store(std::shared_ptr<const SecretFilter>(std::move(response.secrets)));
  const std::string pid = std::to_string(response.pid);
  tracesPath_ = "/com.vostrel.plugin.cpp/traces." + pid;
  readyPath_ = "/com.vostrel.plugin.cpp." + pid;
  // The uuid comes from the network: escaped, so that no value of it can
  // break the JSON of every batch.
  std::string tail = serviceFragment_;
  tail += "},\"n\":\"sdk\",\"f\":{\"e\":";
  tail += pid;
  tail += ",\"h\":";
  appendJsonString(tail, response.agentUuid);
  tail += "}}]";
  spanTail_ = std::move(tail);
}

void AgentConnection::sendReadyCheck() noexcept {
  try {
    currentRequest_ = HttpRequest(memberCallback<&AgentConnection::onReadyCheckResponse>,
                                  memberCallback<&AgentConnection::onRequestError>, this);
    currentRequest_.send(httpConnection_, EVHTTP_REQ_HEAD, readyPath_.c_str());
  } catch (const std::exception& e) {
    // Counts as a failed readiness check; the loop must go on.
    logger_->log(LogLevel::error, "sendReadyCheck failed: ", e.what());
    tryNextCandidate();
  }
}

void AgentConnection::onReadyCheckResponse(evhttp_request* request) noexcept {
  if (requestFailed(request)) {
    reportRequestFailure("test agent request failed: ", request, true);
    return;
  }
  const int status = evhttp_request_get_response_code(request);
  if (status != 200) {
    logger_->log(LogLevel::debug, "Agent not yet ready received, ", status, ": ", reasonPhrase(request));
    retryReadyCheck();
    return;
  }
  currentRequest_ = HttpRequest();
  logger_->log(LogLevel::debug, "Agent ready");
  ready_ = true;
  readySince_ = std::chrono::steady_clock::now();
}

void AgentConnection::retryReadyCheck() noexcept {
  currentRequest_ = HttpRequest();
  if (--readyChecksLeft_ <= 0) {
    readyChecksLeft_ = 0;
    // Each not-ready answer is a debug line: without this one the minutes
    // spent here would show only as a failed search.
    logger_->log(LogLevel::error, "the agent at ", httpConnection_.peer(), ":", options_->agent_port,
                 " took the announce but was not ready after ", readyChecksPerAnnounce, " readiness checks");
    tryNextCandidate();
    return;
  }
  try {
    readyRetry_.start(options_->ready_retry_delay);
  } catch (const std::exception& e) {
    logger_->log(LogLevel::error, "scheduleLookupRetry failed: ", e.what());
  }
}

void AgentConnection::reset() noexcept {
  if (!ready_) return;
  ready_ = false;
  candidateIndex_ = 0;
  // An agent that takes the announce but fails every post (an overloaded
  // one) would otherwise get a probe, an announce and a readiness check after
  // each post, several times a second from every worker.
  if (std::chrono::steady_clock::now() - readySince_ >= std::chrono::microseconds(options_->lookup_retry_delay)) {
    searchedAtOnce_ = false;
  }
  // A move to another network fails posts too: the new round must not probe
  // the old gateway in vain first.
  rereadGateway();
  connectVostrelAgent();
  if (!searchedAtOnce_) {
    searchedAtOnce_ = true;
    lookupAgentHost();
    return;
  }
  logger_->log(LogLevel::debug, "posts failed again soon after the agent was found; next search in ",
               options_->lookup_retry_delay / 1000, " ms");
  scheduleLookupRetry();
}

}  // namespace vostrel
