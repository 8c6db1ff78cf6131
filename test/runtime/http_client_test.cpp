#include "runtime/http_client.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.h"
#include "support/loop_runner.h"
#include "support/loopback_server.h"

namespace vostrel {
namespace {

using test::LoopbackServer;
using test::runLoopUntil;

// What the callbacks of one request saw.
struct Exchange {
  int completions = 0;
  int errors = 0;
  int errorKind = -1;
  bool failed = false;
  int status = 0;
  std::string reason;
  std::string body;

  void onComplete(evhttp_request* request) noexcept {
    ++completions;
    failed = requestFailed(request);
    if (!failed) {
      status = evhttp_request_get_response_code(request);
      const char* line = evhttp_request_get_response_code_line(request);
      reason = line == nullptr ? "" : line;
      evbuffer* input = evhttp_request_get_input_buffer(request);
      body.resize(evbuffer_get_length(input));
      if (!body.empty()) evbuffer_copyout(input, &body[0], body.size());
    }
  }
  void onError(evhttp_request_error kind) noexcept {
    ++errors;
    errorKind = kind;
  }
  HttpRequest makeRequest() {
    return HttpRequest(memberCallback<&Exchange::onComplete>, memberCallback<&Exchange::onError>, this);
  }
};

// A listening loopback socket for peers that speak raw bytes, or -1; its
// port goes to port.
int listenOnLoopback(int backlog, uint16_t& port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, backlog) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener;
}

// A stand-in agent's read of a request up to the end of its head (or of the
// connection).
void readRequestHead(int peer) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = recv(peer, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  EventBase base_;
  LoopbackServer server_;
  HttpConnection connection_{base_, 2000000};

  void exchange(Exchange& seen, HttpRequest& request, evhttp_cmd_type method, const char* path) {
    request.send(connection_, method, path);
    ASSERT_TRUE(runLoopUntil(base_, [&] { return seen.completions > 0; }));
  }
};

TEST_F(HttpClientTest, SocketAndPeerAreEmptyBeforeConnect) {
  // Before any connect there is no socket and no peer; after it, the peer is
  // the address given and the socket exists once a request is under way.
  EXPECT_EQ(connection_.socket(), -1);
  EXPECT_TRUE(connection_.peer().empty());
  EXPECT_EQ(connection_.get(), nullptr);
  connection_.connect(server_.host(), server_.port());
  EXPECT_EQ(std::string(connection_.peer()), "127.0.0.1");
  Exchange seen;
  HttpRequest request = seen.makeRequest();
  exchange(seen, request, EVHTTP_REQ_GET, "/");
  ASSERT_GE(connection_.socket(), 0);
  // Requests go out without waiting for Nagle's algorithm.
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  ASSERT_EQ(getsockopt(connection_.socket(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_NE(noDelay, 0);
  // Nor is the connection inherited by programs the host runs.
  EXPECT_NE(fcntl(connection_.socket(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(HttpClientTest, SendsMethodPathHeadersAndBody) {
  // Each method reaches the server with the path, the added headers and the
  // body, and the completion callback gets the status and the answer.
  struct Case {
    evhttp_cmd_type method;
    const char* name;
    const char* body;
  };
  const std::vector<Case> cases = {{EVHTTP_REQ_GET, "GET", ""},
                                   {EVHTTP_REQ_HEAD, "HEAD", ""},
                                   {EVHTTP_REQ_PUT, "PUT", "{\"pid\":7}"},
                                   {EVHTTP_REQ_POST, "POST", "[1,2,3]"}};
  server_.respondWith("/answer", 200, "hello");
  connection_.connect(server_.host(), server_.port());
  for (const Case& c : cases) {
    server_.clearRequests();
    Exchange seen;
    HttpRequest request = seen.makeRequest();
    request.addHeader("Content-Type", "application/json");
    evbuffer_add(request.body(), c.body, strlen(c.body));
    exchange(seen, request, c.method, "/answer?x=1");
    ASSERT_FALSE(seen.failed) << c.name;
    EXPECT_EQ(seen.status, 200) << c.name;
    EXPECT_EQ(seen.body, c.method == EVHTTP_REQ_HEAD ? "" : "hello") << c.name;
    ASSERT_TRUE(server_.waitForRequests(1));
    const test::ReceivedRequest got = server_.requests().at(0);
    EXPECT_EQ(got.method, c.name);
    EXPECT_EQ(got.path, "/answer?x=1");
    EXPECT_EQ(got.header("content-type"), "application/json") << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
  }
}

TEST_F(HttpClientTest, ErrorStatusIsAnAnswerNotAFailure) {
  // A 503 completes normally with its status and reason phrase.
  server_.respondWith(503);
  connection_.connect(server_.host(), server_.port());
  Exchange seen;
  HttpRequest request = seen.makeRequest();
  exchange(seen, request, EVHTTP_REQ_POST, "/traces");
  EXPECT_FALSE(seen.failed);
  EXPECT_EQ(seen.status, 503);
  EXPECT_EQ(seen.reason, "Service Unavailable");
  EXPECT_EQ(seen.errors, 0);
}

TEST_F(HttpClientTest, TransportFailuresReachBothCallbacks) {
  // A refused connection, a server that closes without answering, one that
  // never answers and one whose answer is too long all complete as failed,
  // the latter three after reporting their error kind.
  struct Case {
    const char* name;
    bool refuse;
    void (LoopbackServer::*knob)(const std::string&);
    int errors;        // libevent skips the error callback for a refused connect
    int expectedKind;  // -1: none reported
    uint64_t timeoutMicros;
  };
  // Only the stalled request may time out: on a loaded machine the others
  // (4 MiB for the long answer) can take longer than its short time-out.
  constexpr uint64_t ample = 5000000;
  // The test's own server still writes the long answer when the client has
  // hung up: that must not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<Case> cases = {{"refused", true, nullptr, 0, -1, ample},
                                   {"closed early", false, &LoopbackServer::closeEarly, 1, EVREQ_HTTP_EOF, ample},
                                   {"stalled", false, &LoopbackServer::stall, 1, EVREQ_HTTP_TIMEOUT, 100000},
                                   {"too long", false, nullptr, 1, EVREQ_HTTP_DATA_TOO_LONG, ample}};
  for (const Case& c : cases) {
    HttpConnection connection(base_, c.timeoutMicros);
    if (c.refuse) {
      connection.connect("127.0.0.1", test::closedLoopbackPort());
    } else {
      if (c.knob != nullptr) {
        (server_.*c.knob)("");
      } else {
        server_.respondWith(200, std::string(HttpConnection::maxResponseBody + 1, 'x'));
      }
      connection.connect(server_.host(), server_.port());
    }
    Exchange seen;
    HttpRequest request = seen.makeRequest();
    request.send(connection, EVHTTP_REQ_GET, "/");
    ASSERT_TRUE(runLoopUntil(base_, [&] { return seen.completions > 0; })) << c.name;
    EXPECT_TRUE(seen.failed) << c.name;
    EXPECT_EQ(seen.errors, c.errors) << c.name;
    EXPECT_EQ(seen.errorKind, c.expectedKind) << c.name;
  }
}

TEST_F(HttpClientTest, AnswerAsLongAsTheLimitArrives) {
  // The bound on answers refuses only what is beyond it.
  server_.respondWith(200, std::string(HttpConnection::maxResponseBody, 'x'));
  connection_.connect(server_.host(), server_.port());
  Exchange seen;
  HttpRequest request = seen.makeRequest();
  exchange(seen, request, EVHTTP_REQ_PUT, "/announce");
  EXPECT_FALSE(seen.failed);
  EXPECT_EQ(seen.body.size(), static_cast<std::size_t>(HttpConnection::maxResponseBody));
}

TEST_F(HttpClientTest, EndlessChunkSizeLineIsRefused) {
  // A chunked answer whose chunk-size line never ends: libevent waits for its
  // line end without a bound of its own, so the client must give up once it
  // holds more than any answer it accepts instead of reading on.
  std::signal(SIGPIPE, SIG_IGN);
  uint16_t port = 0;
  const int listener = listenOnLoopback(1, port);
  ASSERT_GE(listener, 0);
  const std::size_t offered = 12u << 20;
  std::atomic<std::size_t> sent{0};
  std::thread agent([&] {
    const int peer = accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    const int small = 64 << 10;
    (void)setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    readRequestHead(peer);
    const std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    (void)!send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
    const std::string digits(64 << 10, 'a');
    while (sent < offered) {
      const ssize_t put = send(peer, digits.data(), digits.size(), MSG_NOSIGNAL);
      if (put <= 0) break;
      sent += static_cast<std::size_t>(put);
    }
    close(peer);
  });
  connection_.connect("127.0.0.1", port);
  Exchange seen;
  HttpRequest request = seen.makeRequest();
  request.send(connection_, EVHTTP_REQ_GET, "/");
  // Keep the kernel from buffering megabytes on either side, so that what
  // the server got rid of is about what the client read.
  const int small = 64 << 10;
  ASSERT_EQ(setsockopt(connection_.socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(runLoopUntil(base_, [&] { return seen.completions > 0; }, std::chrono::seconds(60)));
  agent.join();
  close(listener);
  EXPECT_TRUE(seen.failed);
  EXPECT_EQ(seen.errors, 1);
  EXPECT_LT(sent.load(), offered / 2) << "the client read an endless chunk-size line on";
}

// Ends a stand-in agent thread that accepts on listener and reads from its
// peers, then closes the listener.
struct StopAgent {
  int listener;
  std::thread& agent;
  ~StopAgent() {
    shutdown(listener, SHUT_RDWR);
    agent.join();
    close(listener);
  }
};

// Sends a second request from the first one's completion callback, as the
// agent connection goes from the probe to the announce.
struct ChainedExchange {
  HttpConnection* connection;
  HttpRequest* holder;
  Exchange first;
  Exchange second;

  void onFirst(evhttp_request* request) noexcept {
    first.onComplete(request);
    *holder = second.makeRequest();
    holder->send(*connection, EVHTTP_REQ_GET, "/two");
  }
  void onFirstError(evhttp_request_error kind) noexcept { first.onError(kind); }
  HttpRequest makeFirst() {
    return HttpRequest(memberCallback<&ChainedExchange::onFirst>, memberCallback<&ChainedExchange::onFirstError>,
                       this);
  }
};

TEST_F(HttpClientTest, BytesLeftAfterAnAnswerAreNoAnswerToTheNextRequest) {
  // A peer that answers a request twice in one write, or sends a body with
  // the answer to a HEAD: what follows the answer was asked for by no
  // request, and the next request on the connection, sent later or from the
  // completion callback, must get its own answer. So must one after an
  // answer whose body ran to the peer's close, on a new connection.
  struct Case {
    const char* name;
    evhttp_cmd_type firstMethod;
    std::string firstAnswer;
    bool closeAfterFirst = false;
  };
  const std::vector<Case> cases = {
      {"answered twice", EVHTTP_REQ_POST,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirstHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale"},
      {"HEAD with a body", EVHTTP_REQ_HEAD, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale"},
      {"body up to the close", EVHTTP_REQ_PUT, "HTTP/1.1 200 OK\r\n\r\nfirst", true},
      {"HTTP/1.0, body up to the close", EVHTTP_REQ_PUT, "HTTP/1.0 200 OK\r\n\r\nfirst", true}};
  std::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    for (const bool fromCallback : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fromCallback ? ", sent from the callback" : ", sent later"));
      uint16_t port = 0;
      const int listener = listenOnLoopback(2, port);
      ASSERT_GE(listener, 0);
      // Answers each request head it reads, on whichever connection it comes.
      std::thread agent([&] {
        int answered = 0;
        while (answered < 2) {
          const int peer = accept(listener, nullptr, nullptr);
          if (peer < 0) return;
          std::string pending;
          char buffer[4096];
          while (answered < 2) {
            const std::size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
              pending.erase(0, end + 4);
              const std::string answer =
                  answered == 0 ? c.firstAnswer : "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
              (void)!send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
              ++answered;
              if (answered == 1 && c.closeAfterFirst) break;
              continue;
            }
            const ssize_t got = recv(peer, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(got));
          }
          close(peer);
        }
      });
      // Before the client's connection, so that the agent's reads end before it is joined.
      const StopAgent stopAgent{listener, agent};
      HttpConnection connection(base_, 2000000);
      connection.connect("127.0.0.1", port);
      HttpRequest request;
      ChainedExchange seen{&connection, &request, {}, {}};
      if (fromCallback) {
        request = seen.makeFirst();
        request.send(connection, c.firstMethod, "/one");
      } else {
        request = seen.first.makeRequest();
        request.send(connection, c.firstMethod, "/one");
        ASSERT_TRUE(runLoopUntil(base_, [&] { return seen.first.completions > 0; }));
        request = HttpRequest();
        // The rest of that write is in by now.
        test::runLoopFor(base_, std::chrono::milliseconds(50));
        request = seen.second.makeRequest();
        request.send(connection, EVHTTP_REQ_GET, "/two");
      }
      ASSERT_TRUE(runLoopUntil(base_, [&] { return seen.second.completions > 0; }));
      EXPECT_FALSE(seen.first.failed);
      EXPECT_FALSE(seen.second.failed);
      EXPECT_EQ(seen.second.body, "second");
    }
  }
}

TEST_F(HttpClientTest, PeerGoneAfterAnAnswerIsReconnectedForTheNextRequest) {
  // A peer that answers in full and then closes, or resets, the connection
  // (an agent that ends idle connections) before the loop reads that: the
  // request sent from the completion callback goes out on a new connection.
  std::signal(SIGPIPE, SIG_IGN);
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    uint16_t port = 0;
    const int listener = listenOnLoopback(2, port);
    ASSERT_GE(listener, 0);
    std::atomic<bool> asked{false}, answer{false}, gone{false};
    std::thread agent([&] {
      for (int answered = 0; answered < 2; ++answered) {
        const int peer = accept(listener, nullptr, nullptr);
        if (peer < 0) return;
        readRequestHead(peer);
        if (answered == 0) {
          asked = true;
          while (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const std::string text = answered == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"
                                                : "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
        (void)!send(peer, text.data(), text.size(), MSG_NOSIGNAL);
        if (answered == 0 && reset) {
          const linger abort{1, 0};
          (void)setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        close(peer);
        if (answered == 0) gone = true;
      }
    });
    const StopAgent stopAgent{listener, agent};
    HttpConnection connection(base_, 2000000);
    connection.connect("127.0.0.1", port);
    HttpRequest request;
    ChainedExchange seen{&connection, &request, {}, {}};
    request = seen.makeFirst();
    request.send(connection, EVHTTP_REQ_PUT, "/one");
    ASSERT_TRUE(runLoopUntil(base_, [&] { return asked.load(); }));
    // The answer and the close are both in before the loop runs again.
    answer = true;
    while (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(runLoopUntil(base_, [&] { return seen.second.completions > 0; }));
    EXPECT_FALSE(seen.first.failed);
    EXPECT_EQ(seen.first.body, "first");
    EXPECT_FALSE(seen.second.failed);
    EXPECT_EQ(seen.second.body, "second");
  }
}

TEST_F(HttpClientTest, DelayedAnswerArrivesOrTimesOut) {
  // A delayed answer arrives within a long enough time-out; with a shorter one
  // the request times out, and the server drops the late answer safely.
  server_.setDelay(std::chrono::milliseconds(150));
  struct Case {
    uint64_t timeoutMicros;
    bool failed;
  };
  for (const Case c : {Case{2000000, false}, Case{50000, true}}) {
    HttpConnection connection(base_, c.timeoutMicros);
    connection.connect(server_.host(), server_.port());
    Exchange seen;
    HttpRequest request = seen.makeRequest();
    request.send(connection, EVHTTP_REQ_GET, "/");
    ASSERT_TRUE(runLoopUntil(base_, [&] { return seen.completions > 0; }));
    EXPECT_EQ(seen.failed, c.failed) << c.timeoutMicros;
    if (c.failed) {
      EXPECT_EQ(seen.errorKind, EVREQ_HTTP_TIMEOUT);
    }
  }
  test::runLoopFor(base_, std::chrono::milliseconds(200));
}

TEST_F(HttpClientTest, WatchdogEndsAnExchangeThatOutlastsItsTimeOuts) {
  // An answer trickled a byte at a time never trips libevent's time-out,
  // which each byte restarts: the watchdog ends the exchange as timed out,
  // once, and the connection serves the next request. A second request while
  // one is in flight is refused.
  std::signal(SIGPIPE, SIG_IGN);
  uint16_t port = 0;
  const int listener = listenOnLoopback(2, port);
  ASSERT_GE(listener, 0);
  std::thread agent([listener] {
    for (int accepted = 0;; ++accepted) {
      const int peer = accept(listener, nullptr, nullptr);
      if (peer < 0) return;
      readRequestHead(peer);
      const std::string answer = accepted == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"
                                               : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void)!send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Until the client gives up.
      while (accepted == 0 && send(peer, "x", 1, MSG_NOSIGNAL) == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      close(peer);
    }
  });
  StopAgent stop{listener, agent};
  HttpConnection connection(base_, 100000);
  connection.connect("127.0.0.1", port);
  Exchange slow;
  HttpRequest first = slow.makeRequest();
  first.send(connection, EVHTTP_REQ_GET, "/slow");
  Exchange refused;
  HttpRequest second = refused.makeRequest();
  EXPECT_THROW(second.send(connection, EVHTTP_REQ_GET, "/second"), std::runtime_error);
  EXPECT_FALSE(second);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(runLoopUntil(base_, [&] { return slow.completions > 0; }, std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_TRUE(slow.failed);
  EXPECT_EQ(slow.errors, 1);
  EXPECT_EQ(slow.errorKind, EVREQ_HTTP_TIMEOUT);
  first = HttpRequest();

  Exchange next;
  HttpRequest third = next.makeRequest();
  third.send(connection, EVHTTP_REQ_GET, "/next");
  ASSERT_TRUE(runLoopUntil(base_, [&] { return next.completions > 0; }));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "ok");
  EXPECT_EQ(slow.completions, 1);
  EXPECT_EQ(refused.completions + refused.errors, 0);
}

TEST_F(HttpClientTest, ReconnectDropsQueuedRequestWithoutCallbacks) {
  // A second connect frees the first connection and the request queued on
  // it; its callbacks never run, and the new connection works.
  server_.stall("/slow");
  connection_.connect(server_.host(), server_.port());
  Exchange dropped;
  HttpRequest first = dropped.makeRequest();
  first.send(connection_, EVHTTP_REQ_GET, "/slow");
  ASSERT_TRUE(runLoopUntil(base_, [&] { return server_.requestCount() == 1; }));
  connection_.connect(server_.host(), server_.port());
  first.reset();

  Exchange seen;
  HttpRequest second = seen.makeRequest();
  exchange(seen, second, EVHTTP_REQ_GET, "/fast");
  EXPECT_EQ(seen.status, 200);
  test::runLoopFor(base_, std::chrono::milliseconds(20));
  EXPECT_EQ(dropped.completions, 0);
  EXPECT_EQ(dropped.errors, 0);
}

TEST_F(HttpClientTest, HolderFreesUnsentRequestsAndLeavesSentOnesToLibevent) {
  // An unsent request is freed by reset, destruction and move-assignment over
  // it (the leak checker sees any miss); a sent one still completes after its
  // holder let go of it.
  Exchange unused;
  HttpRequest built = unused.makeRequest();
  EXPECT_TRUE(built);
  EXPECT_FALSE(built.sent());
  built.reset();
  EXPECT_FALSE(built);
  { HttpRequest destroyed = unused.makeRequest(); }
  HttpRequest target = unused.makeRequest();
  target = unused.makeRequest();
  HttpRequest moved(std::move(target));
  EXPECT_FALSE(target);
  EXPECT_TRUE(moved);

  connection_.connect(server_.host(), server_.port());
  Exchange seen;
  HttpRequest sent = seen.makeRequest();
  sent.send(connection_, EVHTTP_REQ_GET, "/");
  EXPECT_TRUE(sent.sent());
  sent = HttpRequest();
  EXPECT_TRUE(runLoopUntil(base_, [&] { return seen.completions > 0; }));
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(unused.completions, 0);
}

TEST_F(HttpClientTest, SendWithoutConnectionFailsAndEmptiesHolder) {
  // Sending before any connect throws and frees the request.
  Exchange seen;
  HttpRequest request = seen.makeRequest();
  try {
    request.send(connection_, EVHTTP_REQ_GET, "/");
    ADD_FAILURE() << "send did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "evhttp_make_request failed");
  }
  EXPECT_FALSE(request);
}

// Whether this process has a socket that a program it execs would inherit,
// other than those in known. Async-signal-safe, for a forked child.
bool inheritableSocket(const std::set<int>& known) noexcept {
  for (int fd = 0; fd < 1024; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    struct stat status {};
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) &&
        known.count(fd) == 0) {
      return true;
    }
  }
  return false;
}

TEST_F(HttpClientTest, ForkedChildrenNeverInheritASocketBeingOpened) {
  // A host thread that forks and execs (a CGI, a piped log) while the loop
  // opens a connection: libevent makes the socket without close-on-exec, and
  // the flag comes only after the request call has returned. No child may
  // find it inheritable. Each request to a closed port opens a new socket.
  using namespace std::chrono_literals;
  const std::set<int> known = test::inheritableDescriptors();
  const uint16_t port = test::closedLoopbackPort();
  std::atomic<bool> done{false};
  std::atomic<int> children{0};
  std::atomic<int> inheriting{0};
  std::thread forker([&] {
    while (!done.load()) {
      const pid_t child = fork();
      if (child == 0) _exit(inheritableSocket(known) ? 1 : 0);
      int status = 0;
      if (child < 0 || waitpid(child, &status, 0) != child) continue;
      children.fetch_add(1);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 1) inheriting.fetch_add(1);
    }
  });
  // Several at a time, so that sockets are opened often enough for a fork
  // to fall between socket() and the flag.
  std::vector<std::unique_ptr<HttpConnection>> connections;
  for (int i = 0; i < 16; ++i) connections.push_back(std::make_unique<HttpConnection>(base_, 2000000));
  int sockets = 0;
  for (const auto end = std::chrono::steady_clock::now() + 2s;
       std::chrono::steady_clock::now() < end && inheriting.load() == 0;) {
    std::vector<Exchange> seen(connections.size());
    for (std::size_t i = 0; i < connections.size(); ++i, ++sockets) {
      connections[i]->connect("127.0.0.1", port);
      HttpRequest request = seen[i].makeRequest();
      request.send(*connections[i], EVHTTP_REQ_GET, "/");
    }
    ASSERT_TRUE(runLoopUntil(base_, [&] {
      for (const Exchange& one : seen) {
        if (one.completions == 0) return false;
      }
      return true;
    }));
  }
  done.store(true);
  forker.join();
  EXPECT_GT(children.load(), 0);
  EXPECT_EQ(inheriting.load(), 0) << "of " << children.load() << " children, while " << sockets
                                  << " sockets were opened";
}

TEST(HttpRequestTest, RefusedHeaderNamesNameAndValue) {
  // libevent refuses a value with a line break; the text carries both parts.
  HttpRequest request([](evhttp_request*, void*) {}, [](evhttp_request_error, void*) {}, nullptr);
  try {
    request.addHeader("X-Bad", "a\r\nInjected: 1");
    ADD_FAILURE() << "addHeader did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to add header X-Bad:a\r\nInjected: 1");
  }
}

TEST(RequestErrorNameTest, NamesEveryKindAndUnknownBeyond) {
  // The six libevent error kinds have their texts; anything else is unknown.
  const std::vector<std::pair<int, const char*>> cases = {
      {0, "request timed out"},
      {1, "EOF reached"},
      {2, "error reading http header"},
      {3, "buffer error"},
      {4, "request canceled"},
      {5, "request body is greater than maximum body size"},
      {6, "unknown error"},
      {1000, "unknown error"},
      {-1, "unknown error"}};
  for (const auto& [code, text] : cases) EXPECT_STREQ(requestErrorName(code), text) << code;
  EXPECT_TRUE(requestFailed(nullptr));
}

TEST(FailureReasonTest, ConnectWithARequestErrnoForWantOfResourcesElseTheKind) {
  // libevent hands a request back only when it could not connect, with
  // errno overwritten by its own shutdown(). Without one, only running out
  // of descriptors or memory while the request is being made leaves a cause
  // in errno (see DescriptorExhaustion); outside that, errno is stale.
  evhttp_request* request = evhttp_request_new(nullptr, nullptr);
  ASSERT_NE(request, nullptr);
  const struct {
    evhttp_request* request;
    int error;
    std::string reason;
  } cases[] = {
      {request, ENOTCONN, "could not connect"},
      {request, ECONNREFUSED, "could not connect"},
      {nullptr, EMFILE, "EOF reached"},
      {nullptr, ENOMEM, "EOF reached"},
      {nullptr, ECONNREFUSED, "EOF reached"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureReason(c.request, c.error, EVREQ_HTTP_EOF), c.reason) << c.error;
  evhttp_request_free(request);
}

}  // namespace
}  // namespace vostrel
