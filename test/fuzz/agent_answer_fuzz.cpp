// The agent's answers as raw bytes on a loopback socket, through libevent's
// HTTP client and the whole search: the input holds the answer to the probe,
// to the announce and to every readiness check, apart by "\n@@\n". Each
// answer is written whole, and a socket that still has no request when the
// loop next falls idle after an answer is closed, so the search always ends:
// ready, or all candidates failed. It must end without crash, leak or hang,
// and once ready the batch tail it made is valid JSON.

#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/agent_connection.h"
#include "agent/discovery_response.h"
#include "agent/secret_filter.h"
#include "fuzz_input.h"
#include "tracing/header_key_set.h"

namespace {

using vostrel::fuzz::require;

constexpr std::string_view separator = "\n@@\n";
// Every event but the idle check has the middle (default) priority of
// three; the idle check, at the lowest, runs only in a turn of the loop in
// which no other event ran.
constexpr int priorities = 3;
constexpr int idlePriority = 2;

int listener() {
  static const int fd = [] {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    require(s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(s, 16) == 0 &&
                getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0,
            "loopback listener");
    return s;
  }();
  return fd;
}

uint16_t listenerPort() {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(listener(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Answers each request with the input's answer for its method, then closes.
class RawAgent {
 public:
  RawAgent(vostrel::EventBase& base, const std::array<std::string, 3>& answers)
      : base_(base), answers_(answers), accept_(event_new(base.get(), listener(), EV_READ | EV_PERSIST, &onAccept, this)) {
    require(accept_ != nullptr && event_add(accept_, nullptr) == 0, "accept event");
  }
  ~RawAgent() {
    for (Client& client : clients_) client.close();
    event_free(accept_);
  }
  RawAgent(const RawAgent&) = delete;
  RawAgent& operator=(const RawAgent&) = delete;

 private:
  struct Client {
    RawAgent* agent;
    int fd;
    event* readable = nullptr;
    event* idle = nullptr;
    std::string request;
    void close() {
      if (fd < 0) return;
      event_free(readable);
      event_free(idle);
      ::close(fd);
      fd = -1;
    }
  };

  static void onAccept(evutil_socket_t, short, void* self) noexcept {
    auto* agent = static_cast<RawAgent*>(self);
    const int fd = accept4(listener(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    Client& client = agent->clients_.emplace_back(Client{agent, fd, nullptr, nullptr, {}});
    client.readable = event_new(agent->base_.get(), fd, EV_READ | EV_PERSIST, &onReadable, &client);
    client.idle = event_new(agent->base_.get(), -1, 0, &onIdle, &client);
    require(client.readable != nullptr && client.idle != nullptr &&
                event_priority_set(client.idle, idlePriority) == 0 && event_add(client.readable, nullptr) == 0,
            "client events");
  }

  // A request is whole at the end of its header and its Content-Length body.
  static bool whole(const std::string& request) {
    const std::size_t headerEnd = request.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return false;
    std::size_t bodyLength = 0;
    const std::size_t field = request.find("Content-Length: ");
    if (field != std::string::npos && field < headerEnd) bodyLength = std::stoul(request.substr(field + 16));
    return request.size() >= headerEnd + 4 + bodyLength;
  }

  static void onReadable(evutil_socket_t fd, short, void* arg) noexcept {
    auto& client = *static_cast<Client*>(arg);
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) {
      client.close();
      return;
    }
    client.request.append(chunk, static_cast<std::size_t>(got));
    if (!whole(client.request)) return;
    const std::size_t which = client.request.rfind("GET ", 0) == 0 ? 0 : client.request.rfind("PUT ", 0) == 0 ? 1 : 2;
    const std::string& answer = client.agent->answers_[which];
    // The socket buffer takes a fuzzer's input whole.
    (void)!write(fd, answer.data(), answer.size());
    client.request.clear();
    // The next request follows at once on a connection kept alive; an
    // answer the client still waits on to complete fails at the close.
    // Idle is a turn of the loop, not a time: under load any time may pass
    // between an answer and the next request, but no idle turn does.
    event_active(client.idle, EV_TIMEOUT, 0);
  }

  static void onIdle(evutil_socket_t, short, void* arg) noexcept {
    auto& client = *static_cast<Client*>(arg);
    if (client.request.empty()) client.close();
  }

  vostrel::EventBase& base_;
  const std::array<std::string, 3>& answers_;
  event* accept_;
  std::list<Client> clients_;
};

struct Search {
  vostrel::Logger logger;
  bool failed = false;
};

// An input that starts with byte 1 is an announce body instead, sent in
// the framing the next byte picks, between a probe and a readiness check
// that a real agent would give: the search then ends ready exactly when the
// body is an answer the sensor takes.
bool framed(std::string_view input, std::array<std::string, 3>& answers) {
  if (input.size() < 2 || input[0] != '\1') return false;
  const std::string body(input.substr(2));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  answers[0] = "HTTP/1.1 200 OK\r\nServer: Vostrel Agent\r\nContent-Length: 0\r\n\r\n";
  switch (static_cast<unsigned char>(input[1]) % 5) {
    case 0: answers[1] = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body; break;
    case 1: {
      const std::size_t half = body.size() / 2;
      char sizes[2][20];
      std::snprintf(sizes[0], sizeof sizes[0], "%zx", half);
      std::snprintf(sizes[1], sizeof sizes[1], "%zx", body.size() - half);
      answers[1] = head + "Transfer-Encoding: chunked\r\n\r\n" + sizes[0] + "\r\n" + body.substr(0, half) + "\r\n" +
                   sizes[1] + "\r\n" + body.substr(half) + "\r\n0\r\n\r\n";
      // A chunk of size 0 ends the body early.
      if (half == 0) answers[1] = head + "Transfer-Encoding: chunked\r\n\r\n" + sizes[1] + "\r\n" + body + "\r\n0\r\n\r\n";
      if (body.empty()) answers[1] = head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
      break;
    }
    case 2: answers[1] = head + "\r\n" + body; break;  // up to the close
    case 3: answers[1] = head + "Connection: close\r\n\r\n" + body; break;
    default: answers[1] = "HTTP/1.0 200 OK\r\n\r\n" + body; break;
  }
  answers[2] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  return true;
}

// Whether the sensor takes body as the answer to its announce.
bool acceptable(const std::string& body) {
  vostrel::Logger quiet;
  quiet.setSink([](vostrel::LogLevel, int, opentracing::string_view) {});
  try {
    return vostrel::parseDiscoveryResponse(quiet, body.data(), body.size()).agentUuid.size() <= 1024;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::array<std::string, 3> answers;
  const bool isFramed = framed(input, answers);
  for (std::size_t i = 0; !isFramed && i < answers.size(); ++i) {
    const std::size_t at = input.find(separator);
    answers[i] = std::string(input.substr(0, at));
    input.remove_prefix(at == std::string_view::npos ? input.size() : at + separator.size());
  }

  vostrel::EventBase base;
  require(event_base_priority_init(base.get(), priorities) == 0, "priorities");
  Search search;
  // Debug lines quote what the agent sent: written, then dropped.
  search.logger.setThreshold(vostrel::LogLevel::debug);
  search.logger.setSink([&search](vostrel::LogLevel, int, opentracing::string_view line) {
    if (std::string_view(line.data(), line.size()).rfind("lookup requests for all agent host candidates failed", 0) == 0) {
      search.failed = true;
    }
  });
  vostrel::TracerOptions options;
  options.agent_host = "127.0.0.1";
  options.agent_port = listenerPort();
  options.service = "fuzz";
  options.http_timeout = 5000000;
  options.connect_delay = 0;
  options.ready_retry_delay = 0;
  RawAgent agent(base, answers);
  // Wakes the loop now and then, so that a search that stalls is seen.
  event* tick = event_new(base.get(), -1, EV_PERSIST, [](evutil_socket_t, short, void*) {}, nullptr);
  const timeval period{0, 50000};
  require(tick != nullptr && event_add(tick, &period) == 0, "tick");
  {
    vostrel::AgentConnection connection(&search.logger, &base, &options, "/nonexistent/route");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!connection.ready() && !search.failed) {
      require(std::chrono::steady_clock::now() < deadline, "the search ends");
      event_base_loop(base.get(), EVLOOP_ONCE);
    }
    if (isFramed) {
      require(connection.ready() == acceptable(std::string(reinterpret_cast<const char*>(data) + 2, size - 2)),
              "ready exactly when the announce's answer is taken");
    }
    if (connection.ready()) {
      const auto batch = nlohmann::json::parse("[{\"data\":{\"x\":1" + connection.spanTail());
      require(batch.size() == 1 && batch[0].at("f").at("e").is_number(), "batch tail");
      require(connection.tracesPath().rfind("/com.vostrel.plugin.cpp/traces.", 0) == 0, "traces path");
      const auto filter = connection.secretFilter();
      require(filter != nullptr, "a filter");
      filter->matches("password", 8);
      const auto headers = connection.headerKeySet();
      if (headers) headers->find("X-Request-Id");
    }
  }
  event_free(tick);
  return 0;
}
