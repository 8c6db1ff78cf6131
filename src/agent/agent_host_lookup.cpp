#include "agent/agent_host_lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/agent_connection.h"
#include "runtime/input_file.h"
#include "runtime/peer_text.h"
#include "tracing/propagation.h"

namespace vostrel {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string> tabFields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
    fields.push_back(line.substr(start, tab - start));
  }
  fields.push_back(line.substr(start));
  return fields;
}

// The kernel writes the gateway as eight hex digits of the address in
// little-endian byte order: "0102A8C0" is 192.168.2.1.
std::string gatewayToDottedQuad(const std::string& field) {
  if (field.size() < 8) return {};
  unsigned bytes[4];
  for (int i = 0; i < 4; ++i) {
    const int high = hexDigit(field[2 * i]);
    const int low = hexDigit(field[2 * i + 1]);
    if (high < 0 || low < 0) return {};
    bytes[i] = static_cast<unsigned>(high * 16 + low);
  }
  return std::to_string(bytes[3]) + "." + std::to_string(bytes[2]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[0]);
}

// The resolver waits 5 s for an answer and asks every name server twice, and
// the sensor cannot stop during a lookup: a DNS server that never answers
// would hold up the host's exit for tens of seconds. A second, asked once,
// is plenty for an agent on this network, and a failed lookup is retried
// later anyway. The resolver state is this thread's own; initializing it
// each time keeps later changes to resolv.conf. res_init builds on the
// values it finds, and a state built on ours would look unmodified to the
// resolver, which then reloads it with its defaults when resolv.conf
// changes: so back to the defaults first.
void shortenResolverWaits() noexcept {
  _res.retrans = 0;
  _res.retry = 0;
  if (res_init() != 0) return;
  _res.retrans = std::min(_res.retrans, 1);
  _res.retry = 1;
}

// In any case, with or without one trailing dot.
bool isLocalhost(const std::string& host) noexcept {
  const bool dot = !host.empty() && host.back() == '.';
  return CaseInsensitiveKeyCompare()(opentracing::string_view(host.data(), host.size() - (dot ? 1 : 0)), "localhost");
}

// EAI_SYSTEM reads "System error" alone: the cause (out of descriptors when
// /etc/hosts cannot be opened) is in errno.
std::string addressInfoText(int code, int cause) {
  if (code != EAI_SYSTEM) return gai_strerror(code);
  return std::string(gai_strerror(code)) + ": " + std::strerror(cause);
}

}  // namespace

AddressInfoFailure::AddressInfoFailure(int code, int cause)
    : std::runtime_error(addressInfoText(code, cause)), code_(code) {}

std::string readDefaultGateway(const std::string& routePath, bool* unreadForNow) {
  InputFile file(routePath);
  if (unreadForNow != nullptr) *unreadForNow = !file && (errno == EMFILE || errno == ENFILE || errno == ENOMEM);
  std::string line;
  if (!file || !std::getline(file.stream(), line)) return {};
  while (std::getline(file.stream(), line)) {
    const std::vector<std::string> fields = tabFields(line);
    if (fields.size() < 3 || fields[1] != "00000000") continue;
    // A full-tunnel VPN adds 0.0.0.0/1 beside the default route, and the
    // kernel lists it first: only a zero mask makes a default route.
    if (fields.size() > 7 && fields[7].find_first_not_of('0') != std::string::npos) continue;
    // A default route through a device alone ("default dev ipvl0": ipvlan,
    // PPP, some container networks) has no gateway; 0.0.0.0 would be this
    // host under another name, probed even where a host was configured.
    if (fields[2] == "00000000") return {};
    return gatewayToDottedQuad(fields[2]);
  }
  return {};
}

AddressList resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // "localhost" is loopback by definition. The resolver finds it only in
  // /etc/hosts, and a machine without that line (a bare chroot or image)
  // would send the name to DNS: no answer, or one that points elsewhere.
  const bool loopback = isLocalhost(host);
  if (loopback) {
    hints.ai_flags = AI_NUMERICHOST;
  } else {
    shortenResolverWaits();
  }
  const int code = getaddrinfo(loopback ? "127.0.0.1" : host.c_str(), nullptr, &hints, &list);
  // Before the throw, which allocates.
  const int cause = errno;
  if (code != 0) throw AddressInfoFailure(code, cause);
  return AddressList(list);
}

std::string addressToString(const sockaddr* address) {
  if (address == nullptr) return {};
  char text[INET6_ADDRSTRLEN];
  const char* result = nullptr;
  if (address->sa_family == AF_INET) {
    result = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
  } else if (address->sa_family == AF_INET6) {
    result = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof(text));
  }
  return result != nullptr ? std::string(result) : std::string();
}

std::vector<std::string> buildHostCandidates(const std::string& agentHost, const std::string& gateway) {
  std::vector<std::string> candidates;
  if (!agentHost.empty()) {
    candidates.push_back(agentHost);
    if (!gateway.empty() && gateway != agentHost) candidates.push_back(gateway);
  } else {
    if (!gateway.empty()) candidates.push_back(gateway);
    candidates.emplace_back("localhost");
  }
  return candidates;
}

// The lookup steps of the agent connection.

void AgentConnection::connectVostrelAgent() noexcept {
  const std::string& candidate = hostCandidates_[candidateIndex_];
  try {
    AddressList addresses = resolveHost(candidate);
    agentAddress_ = addresses ? addressToString(addresses->ai_addr) : std::string();
    addresses.reset();
    logger_->log(LogLevel::debug, "resolved agent hostname ", candidate, " to ", agentAddress_);
    if (!agentAddress_.empty()) httpConnection_.connect(agentAddress_.c_str(), options_->agent_port);
  } catch (const std::exception& e) {
    logger_->log(LogLevel::error, "connectVostrelAgent failed: ", e.what());
    agentAddress_.clear();
  }
}

void AgentConnection::lookupAgentHost() noexcept {
  if (httpConnection_.peer().empty()) {
    tryNextCandidate();
    return;
  }
  try {
    currentRequest_ = HttpRequest(memberCallback<&AgentConnection::onLookupResponse>,
                                  memberCallback<&AgentConnection::onRequestError>, this);
    currentRequest_.send(httpConnection_, EVHTTP_REQ_GET, "/");
  } catch (const std::exception& e) {
    logger_->log(LogLevel::error, "lookupAgentHost failed: ", e.what());
    tryNextCandidate();
  }
}

void AgentConnection::onLookupResponse(evhttp_request* request) noexcept {
  if (requestFailed(request)) {
    const int cause = errno;  // the reason, when the request failed as it was sent
    std::string message;
    try {
      message = "lookup request for " + std::string(httpConnection_.peer()) + " failed: ";
    } catch (const std::exception&) {
      // Out of memory: the reason alone still goes to the log.
    }
    errno = cause;
    reportRequestFailure(message, request, false);
    return;
  }
  const int status = evhttp_request_get_response_code(request);
  if (status == 200) {
    // libevent has dropped the spaces before the value and the blanks after
    // it, which HTTP does not count as part of it: "Vostrel Agent " is the
    // agent too. Case matters.
    const char* server = evhttp_find_header(evhttp_request_get_input_headers(request), "Server");
    if (server != nullptr && std::strcmp(server, "Vostrel Agent") == 0) {
      sendDiscovery();
      return;
    }
    // Something else answers on the agent's port: keep searching rather
    // than stall until the sensor is rebuilt.
    logger_->log(LogLevel::error, "Vostrel Agent header not found");
    tryNextCandidate();
    return;
  }
  logger_->log(LogLevel::error, "lookup request failed with ", status, ": ", reasonPhrase(request));
  tryNextCandidate();
}

void AgentConnection::tryNextCandidate() noexcept {
  currentRequest_.reset();
  if (candidateIndex_ + 1 < hostCandidates_.size()) {
    ++candidateIndex_;
    logger_->log(LogLevel::debug, "checking next agent host candidate ", hostCandidates_[candidateIndex_]);
    connectVostrelAgent();
    lookupAgentHost();
    return;
  }
  logger_->log(LogLevel::error, "lookup requests for all agent host candidates failed");
  rereadGateway();
  candidateIndex_ = 0;
  connectVostrelAgent();
  scheduleLookupRetry();
}

void AgentConnection::scheduleLookupRetry() noexcept {
  try {
    lookupRetry_.start(options_->lookup_retry_delay);
  } catch (const std::exception& e) {
    logger_->log(LogLevel::error, "scheduleLookupRetry failed: ", e.what());
  }
}

// The gateway can change while the host runs (the machine moves to another
// network, a container is attached elsewhere): a gateway read once would be
// probed in vain for good.
void AgentConnection::rereadGateway() noexcept {
  try {
    bool unread = false;
    std::string gateway = readDefaultGateway(routePath_, &unread);
    // Out of descriptors or memory for now: the last known gateway stays.
    if (unread || gateway == defaultGateway_) return;
    logger_->log(LogLevel::debug, "default gateway is now ", gateway.empty() ? "none" : gateway);
    hostCandidates_ = buildHostCandidates(options_->agent_host, gateway);
    defaultGateway_ = std::move(gateway);
  } catch (const std::exception& e) {
    logger_->log(LogLevel::error, "reading the default gateway failed: ", e.what());
  }
}

void AgentConnection::reportRequestFailure(opentracing::string_view message, evhttp_request* request,
                                           bool error) noexcept {
  const int cause = errno;
  const char* reason = failureReason(request, cause, static_cast<int>(lastRequestError_));
  // A probe that finds no agent is routine; a host out of descriptors is not.
  const bool starved = failedForWantOfResources(request, cause);
  logger_->log(error || starved ? LogLevel::error : LogLevel::debug, message, reason);
  tryNextCandidate();
}

}  // namespace vostrel
