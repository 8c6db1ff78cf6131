#pragma once

#include <event2/http.h>
#include <opentracing/string_view.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/event_loop.h"

struct evbuffer;
struct evbuffer_cb_info;

namespace vostrel {

using RequestCompleteCallback = void (*)(evhttp_request* request, void* arg);
using RequestErrorCallback = void (*)(evhttp_request_error error, void* arg);

// The caller's callbacks of one request (http_client.cpp).
struct HttpExchange;

// One HTTP/1.1 client connection to one host and port. Loop thread only
// (it may be built, unconnected, while the sensor is built). Owns the
// libevent connection; the event base must outlive it. One request at a
// time: libevent ends it at its time-out, and a watchdog of our own ends it
// as timed out when libevent has not after watchdogTimeouts of them.
class HttpConnection {
 public:
  HttpConnection(EventBase& base, uint64_t timeoutMicros) noexcept;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  // Frees the connection; libevent frees requests still queued on it
  // without calling their callbacks.
  ~HttpConnection();

  // Replaces the current connection (see the destructor for its requests)
  // with one to host, a numeric address. The socket opens with the first
  // request. Throws "evhttp_connection_base_new failed", leaving none.
  void connect(const char* host, uint16_t port);
  // libevent's time-out covers connecting, writing and reading each on its
  // own. It sets none when the kernel refuses to watch the socket (a failed
  // event_add, which its HTTP client ignores), and the request would wait
  // for ever.
  static constexpr uint64_t watchdogTimeouts = 3;
  // Larger answers fail their request as "body too long"; the agent's are a
  // few kilobytes.
  static constexpr long maxResponseHeaders = 64 << 10;
  static constexpr long maxResponseBody = 4 << 20;
  // libevent bounds neither a chunk-size line nor what it holds while
  // waiting for one: past this many unparsed bytes the request fails (as
  // "EOF reached"). An answer within the limits above stays below it, unless
  // the peer sends it before the request is written.
  static constexpr std::size_t maxBufferedInput = maxResponseBody + maxResponseHeaders;
  // The socket descriptor, or -1 before a connection or a socket exists.
  int socket() const noexcept;
  // The peer address text, owned by libevent until the next connect; empty
  // before the first connect.
  opentracing::string_view peer() const noexcept;
  evhttp_connection* get() const noexcept { return connection_; }
  // Before a request goes out: bytes already read that no request asked for
  // (a second answer in the write of the first, a body sent with the answer
  // to a HEAD) close the connection, as libevent does with any that arrive
  // while it is idle; otherwise they would be read as the next answer. So
  // does a close by the peer that libevent has not seen yet.
  void dropUnaskedInput() noexcept;

 private:
  friend class HttpRequest;

  void release() noexcept;
  // The exchange is over: it leaves the connection, and is freed.
  void finish(HttpExchange* exchange) noexcept;
  static void onInput(evbuffer* input, const evbuffer_cb_info* info, void* self) noexcept;
  static void onOverflow(evutil_socket_t, short, void* self) noexcept;
  static void onWatchdog(evutil_socket_t, short, void* self) noexcept;
  // libevent's callbacks of every request, which call the caller's.
  static void onExchangeComplete(evhttp_request* request, void* exchange) noexcept;
  static void onExchangeError(evhttp_request_error kind, void* exchange) noexcept;

  EventBase* base_;
  uint64_t timeout_;
  evhttp_connection* connection_;
  // Fails the request on the loop, outside libevent's reading.
  event* overflow_ = nullptr;
  std::optional<OneShotTimer> watchdog_;
  // The sent request whose callbacks have not run yet.
  HttpExchange* inFlight_ = nullptr;
};

// Holder of one outgoing request. Loop thread only. A request that was never
// sent is freed by the holder; once sending was attempted it belongs to
// libevent, which frees it after the completion callback has returned.
// Movable (the source becomes empty), not copyable.
class HttpRequest {
 public:
  // An empty holder.
  HttpRequest() noexcept : sent_(false), request_(nullptr), exchange_(nullptr) {}
  // A new request whose callbacks receive arg. libevent reports a failed
  // exchange through onError, then calls onComplete with a null request or
  // one whose status is 0 (see requestFailed); so does the connection's
  // watchdog, with EVREQ_HTTP_TIMEOUT and a null request. Throws
  // "evhttp_request_new failed".
  HttpRequest(RequestCompleteCallback onComplete, RequestErrorCallback onError, void* arg);
  HttpRequest(HttpRequest&& other) noexcept;
  HttpRequest& operator=(HttpRequest&& other) noexcept;
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;
  ~HttpRequest() { reset(); }

  // Throws "failed to add header <name>:<value>" when libevent refuses it.
  void addHeader(const std::string& name, const std::string& value);
  // The output buffer the caller appends the body to.
  evbuffer* body() const noexcept;
  // Hands the request to libevent. On failure, also when the connection has
  // a request in flight, the holder is left empty and "evhttp_make_request
  // failed" is thrown. A fork() on another thread meanwhile waits until the
  // socket this may open is close-on-exec.
  void send(HttpConnection& connection, evhttp_cmd_type method, const char* path);
  // Frees a request that was never sent, forgets a sent one.
  void reset() noexcept;

  evhttp_request* get() const noexcept { return request_; }
  explicit operator bool() const noexcept { return request_ != nullptr; }
  bool sent() const noexcept { return sent_; }

 private:
  bool sent_;
  evhttp_request* request_;
  // Owned until sent; then the connection's.
  HttpExchange* exchange_;
};

// True when a completion callback got no request or one without a status
// line (status 0).
bool requestFailed(evhttp_request* request) noexcept;

// The log text of a libevent request error kind (evhttp_request_error).
const char* requestErrorName(int code) noexcept;

// Whether a request that completed without a request object failed for want
// of descriptors, memory or epoll watches: libevent reports a socket it could
// not make or watch as an end of file, inside HttpRequest::send, and leaves
// the reason in errno (error, read on entry). Outside send errno is stale:
// never resources then.
bool failedForWantOfResources(evhttp_request* request, int error) noexcept;

// The reason a failed request gives in the log: "could not connect" with a
// request; without one, the text of error (read on entry) when the request
// failed inside HttpRequest::send (no socket, no route), else the name of
// the error kind.
const char* failureReason(evhttp_request* request, int error, int kind) noexcept;

}  // namespace vostrel
