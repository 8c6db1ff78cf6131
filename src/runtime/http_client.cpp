#include "runtime/http_client.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/keyvalq_struct.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "plugin/logger.h"
#include "runtime/fork_safety.h"
#include "runtime/shared_snapshot.h"
#include "runtime/standard_descriptors.h"

namespace vostrel {

namespace {

// Whether evhttp_make_request runs on this thread: the only time libevent
// makes a socket, so the only time errno tells why a request failed. An end
// of file or a time-out later leaves errno as some earlier call set it.
thread_local bool sending = false;

// libevent opens a connection's socket inside evhttp_make_request without
// close-on-exec, and send() can set the flag only after that returns: a host
// thread that forks meanwhile would hand the socket to whatever its child
// execs. Forks wait while this is held. Failure callbacks that run inside
// the call log, so the logger's lock is set up first (and the snapshots',
// as the sensor's mutex does).
std::mutex& socketsOpening() noexcept {
  snapshot_detail::valueLock();
  LocalTimeText::prepareForFork();
  return mutexHeldAcrossFork<struct SocketsOpening>();
}

// Set up at load (see mutexHeldAcrossFork).
[[maybe_unused]] std::mutex& socketsOpeningAtLoad = socketsOpening();

}  // namespace

struct HttpExchange {
  RequestCompleteCallback onComplete;
  RequestErrorCallback onError;
  void* arg;
  // Set when sent.
  HttpConnection* connection = nullptr;
  evhttp_request* request = nullptr;
  bool timedOut = false;
};

HttpConnection::HttpConnection(EventBase& base, uint64_t timeoutMicros) noexcept
    : base_(&base), timeout_(timeoutMicros), connection_(nullptr) {}

HttpConnection::~HttpConnection() {
  release();
  if (overflow_ != nullptr) event_free(overflow_);
}

void HttpConnection::release() noexcept {
  // libevent frees the request with the connection, without callbacks.
  if (inFlight_ != nullptr) finish(inFlight_);
  if (connection_ == nullptr) return;
  bufferevent* events = evhttp_connection_get_bufferevent(connection_);
  if (events != nullptr) (void)evbuffer_remove_cb(bufferevent_get_input(events), &HttpConnection::onInput, this);
  evhttp_connection_free(connection_);
  connection_ = nullptr;
}

void HttpConnection::connect(const char* host, uint16_t port) {
  release();
  if (overflow_ == nullptr) {
    overflow_ = event_new(base_->get(), -1, 0, &HttpConnection::onOverflow, this);
    if (overflow_ == nullptr) throw std::runtime_error("evhttp_connection_base_new failed");
  }
  if (!watchdog_) {
    try {
      watchdog_.emplace(*base_, &HttpConnection::onWatchdog, this);
    } catch (const std::exception&) {
      throw std::runtime_error("evhttp_connection_base_new failed");
    }
  }
  evhttp_connection* connection = evhttp_connection_base_new(base_->get(), nullptr, host, port);
  if (connection == nullptr) throw std::runtime_error("evhttp_connection_base_new failed");
  bufferevent* events = evhttp_connection_get_bufferevent(connection);
  if (events == nullptr || evbuffer_add_cb(bufferevent_get_input(events), &HttpConnection::onInput, this) == nullptr) {
    evhttp_connection_free(connection);
    throw std::runtime_error("evhttp_connection_base_new failed");
  }
  // Each connection takes the time-out it was built with, so connections
  // with different options in one process keep their own.
  const timeval timeout = toTimeval(timeout_);
  evhttp_connection_set_timeout_tv(connection, &timeout);
  // Whoever answers at a candidate address is taken for the agent until it
  // fails: a rogue one must not make the host buffer answers without limit.
  evhttp_connection_set_max_headers_size(connection, maxResponseHeaders);
  evhttp_connection_set_max_body_size(connection, maxResponseBody);
  connection_ = connection;
}

void HttpConnection::onInput(evbuffer* input, const evbuffer_cb_info* info, void* self) noexcept {
  if (info->n_added == 0 || evbuffer_get_length(input) <= maxBufferedInput) return;
  event_active(static_cast<HttpConnection*>(self)->overflow_, EV_TIMEOUT, 1);
}

void HttpConnection::onOverflow(evutil_socket_t, short, void* self) noexcept {
  auto* connection = static_cast<HttpConnection*>(self);
  if (connection->connection_ == nullptr) return;
  bufferevent* events = evhttp_connection_get_bufferevent(connection->connection_);
  // Still over the bound: libevent is waiting for the end of a chunk-size
  // line, with the request in hand (it drains the input whenever it drops
  // one). It then fails that request through both callbacks.
  if (events == nullptr || evbuffer_get_length(bufferevent_get_input(events)) <= maxBufferedInput) return;
  bufferevent_trigger_event(events, BEV_EVENT_READING | BEV_EVENT_ERROR, 0);
}

void HttpConnection::finish(HttpExchange* exchange) noexcept {
  if (inFlight_ == exchange) {
    inFlight_ = nullptr;
    watchdog_->stop();
  }
  delete exchange;
}

void HttpConnection::onExchangeComplete(evhttp_request* request, void* exchange) noexcept {
  auto* sent = static_cast<HttpExchange*>(exchange);
  const RequestCompleteCallback onComplete = sent->onComplete;
  void* const arg = sent->arg;
  // The caller may send the next request from its callback; it reads errno.
  const int error = errno;
  sent->connection->finish(sent);
  errno = error;
  onComplete(request, arg);
}

void HttpConnection::onExchangeError(evhttp_request_error kind, void* exchange) noexcept {
  auto* sent = static_cast<HttpExchange*>(exchange);
  sent->onError(sent->timedOut ? EVREQ_HTTP_TIMEOUT : kind, sent->arg);
}

void HttpConnection::onWatchdog(evutil_socket_t, short, void* self) noexcept {
  auto* connection = static_cast<HttpConnection*>(self);
  HttpExchange* exchange = connection->inFlight_;
  if (exchange == nullptr) return;
  connection->inFlight_ = nullptr;
  exchange->timedOut = true;
  // libevent closes the socket and frees a cancelled request after calling
  // its error callback alone; the completion is ours to report.
  evhttp_cancel_request(exchange->request);
  onExchangeComplete(nullptr, exchange);
}

void HttpConnection::dropUnaskedInput() noexcept {
  if (connection_ == nullptr) return;
  bufferevent* events = evhttp_connection_get_bufferevent(connection_);
  if (events == nullptr) return;
  // Only where a read from the socket would run libevent's read callback
  // too: on an idle connection it then closes it (the next request opens a
  // new one).
  bufferevent_data_cb onRead = nullptr;
  bufferevent_getcb(events, &onRead, nullptr, nullptr, nullptr);
  if (onRead == nullptr || (bufferevent_get_enabled(events) & EV_READ) == 0) return;
  if (evbuffer_get_length(bufferevent_get_input(events)) != 0) {
    bufferevent_trigger(events, EV_READ, BEV_TRIG_IGNORE_WATERMARKS);
    return;
  }
  // An answer whose body ran to the peer's close leaves libevent taking the
  // connection for idle until the loop reads the close again: a request
  // sent before then, from the completion callback, would fail as "EOF
  // reached". Closing it now makes the request open a new one. So does a
  // reset by the peer, which the peek reports (and clears) as an error.
  const evutil_socket_t socket = bufferevent_getfd(events);
  if (socket < 0) return;
  char byte;
  const ssize_t peeked = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    bufferevent_trigger_event(events, BEV_EVENT_READING | BEV_EVENT_EOF, 0);
  }
}

int HttpConnection::socket() const noexcept {
  if (connection_ == nullptr) return -1;
  bufferevent* events = evhttp_connection_get_bufferevent(connection_);
  if (events == nullptr) return -1;
  return static_cast<int>(bufferevent_getfd(events));
}

opentracing::string_view HttpConnection::peer() const noexcept {
  if (connection_ == nullptr) return {};
  char* address = nullptr;
  ev_uint16_t port = 0;
  evhttp_connection_get_peer(connection_, &address, &port);
  if (address == nullptr) return {};
  return opentracing::string_view(address);
}

HttpRequest::HttpRequest(RequestCompleteCallback onComplete, RequestErrorCallback onError, void* arg)
    : sent_(false), request_(nullptr), exchange_(new (std::nothrow) HttpExchange{onComplete, onError, arg}) {
  if (exchange_ != nullptr) request_ = evhttp_request_new(&HttpConnection::onExchangeComplete, exchange_);
  if (request_ == nullptr) {
    delete exchange_;
    throw std::runtime_error("evhttp_request_new failed");
  }
  evhttp_request_set_error_cb(request_, &HttpConnection::onExchangeError);
}

HttpRequest::HttpRequest(HttpRequest&& other) noexcept
    : sent_(other.sent_), request_(other.request_), exchange_(other.exchange_) {
  other.sent_ = false;
  other.request_ = nullptr;
  other.exchange_ = nullptr;
}

HttpRequest& HttpRequest::operator=(HttpRequest&& other) noexcept {
  if (this != &other) {
    reset();
    sent_ = other.sent_;
    request_ = other.request_;
    exchange_ = other.exchange_;
    other.sent_ = false;
    other.request_ = nullptr;
    other.exchange_ = nullptr;
  }
  return *this;
}

void HttpRequest::addHeader(const std::string& name, const std::string& value) {
  if (request_ == nullptr ||
      evhttp_add_header(evhttp_request_get_output_headers(request_), name.c_str(), value.c_str()) != 0) {
    throw std::runtime_error("failed to add header " + name + ":" + value);
  }
}

evbuffer* HttpRequest::body() const noexcept {
  return request_ == nullptr ? nullptr : evhttp_request_get_output_buffer(request_);
}

void HttpRequest::send(HttpConnection& connection, evhttp_cmd_type method, const char* path) {
  if (request_ == nullptr || connection.get() == nullptr || connection.inFlight_ != nullptr) {
    // libevent never saw this request, so it is still ours to free.
    reset();
    throw std::runtime_error("evhttp_make_request failed");
  }
  connection.dropUnaskedInput();
  // libevent is about to open a socket: a host may have closed its standard
  // error since the sensor started.
  if (connection.socket() < 0) openMissingStandardDescriptors();
  try {
    connection.watchdog_->start(HttpConnection::watchdogTimeouts * connection.timeout_);
  } catch (const std::exception&) {
    reset();
    throw std::runtime_error("evhttp_make_request failed");
  }
  HttpExchange* const exchange = exchange_;
  exchange_ = nullptr;
  exchange->connection = &connection;
  exchange->request = request_;
  // Before libevent has the request: a failure to connect calls back from
  // inside evhttp_make_request.
  connection.inFlight_ = exchange;
  sent_ = true;
  const bool outer = sending;  // a failure callback may send the next request
  // The outermost send holds it until its socket has the flag; nested ones
  // run under it.
  std::unique_lock<std::mutex> noForkYet(socketsOpening(), std::defer_lock);
  if (!outer) noForkYet.lock();
  sending = true;
  errno = 0;
  const int made = evhttp_make_request(connection.get(), request_, method, path);
  sending = outer;
  if (made != 0) {
    // It called back nothing then, and may already have freed the request:
    // never touch it again.
    connection.finish(exchange);
    request_ = nullptr;
    sent_ = false;
    throw std::runtime_error("evhttp_make_request failed");
  }
  // A request ends in a short segment, which Nagle's algorithm would hold
  // until the agent acknowledges the one before: with delayed
  // acknowledgements that adds tens of milliseconds to every post.
  const int socket = connection.socket();
  if (socket >= 0) {
    const int on = 1;
    (void)setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // libevent opens it without close-on-exec: a host that forks and execs
    // must not hand the agent connection on to its children.
    const int flags = fcntl(socket, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
  }
}

void HttpRequest::reset() noexcept {
  if (request_ != nullptr && !sent_) evhttp_request_free(request_);
  delete exchange_;
  request_ = nullptr;
  exchange_ = nullptr;
  sent_ = false;
}

bool requestFailed(evhttp_request* request) noexcept {
  return request == nullptr || evhttp_request_get_response_code(request) == 0;
}

const char* requestErrorName(int code) noexcept {
  switch (code) {
    case EVREQ_HTTP_TIMEOUT: return "request timed out";
    case EVREQ_HTTP_EOF: return "EOF reached";
    case EVREQ_HTTP_INVALID_HEADER: return "error reading http header";
    case EVREQ_HTTP_BUFFER_ERROR: return "buffer error";
    case EVREQ_HTTP_REQUEST_CANCEL: return "request canceled";
    case EVREQ_HTTP_DATA_TOO_LONG: return "request body is greater than maximum body size";
    default: return "unknown error";
  }
}

bool failedForWantOfResources(evhttp_request* request, int error) noexcept {
  return request == nullptr && sending && (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
                                           error == ENOSPC);
}

const char* failureReason(evhttp_request* request, int error, int kind) noexcept {
  // libevent hands a request back without a status only when it could not
  // connect, and by then its own shutdown() of the socket has left ENOTCONN
  // in errno: "Transport endpoint is not connected" for an agent that is
  // simply not listening.
  if (request != nullptr) return "could not connect";
  // Failed inside send: libevent could not make the socket or connect it at
  // once (no route to the address, no IPv6 in this kernel), and reports an
  // end of file, which would send the operator looking at the agent.
  if (sending && error != 0) return std::strerror(error);
  return requestErrorName(kind);
}

}  // namespace vostrel
