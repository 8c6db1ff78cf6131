#include "reporting/recorder_impl.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <string>

#include "runtime/peer_text.h"

namespace vostrel {

namespace {

// Each recorder computes its own threshold from its own cap: a sensor rebuilt
// with another max_buffered_spans must not inherit the first one's.
int32_t nineTenths(int32_t capacity) {
  return static_cast<int32_t>((static_cast<int64_t>(capacity) - 1) * 9 / 10);
}

int32_t half(int32_t capacity) { return (capacity - 1) / 2; }

}  // namespace

void appendBatch(ByteBuffer* begin1, ByteBuffer* end1, ByteBuffer* begin2, ByteBuffer* end2, const std::string& tail,
                 std::string& body, SpareBuffers* spares) {
  std::size_t remaining = 0;
  for (ByteBuffer* slot = begin1; slot != end1; ++slot) remaining += *slot ? 1 : 0;
  for (ByteBuffer* slot = begin2; slot != end2; ++slot) remaining += *slot ? 1 : 0;
  if (remaining == 0) return;

  // Every record but the last gets the tail without the "]" closing the batch.
  const std::size_t innerLength = tail.empty() ? 0 : tail.size() - 1;
  bool first = true;
  auto appendSpan = [&](ByteBuffer& slot) {
    if (!slot) return;
    // One append per span keeps a piece in one chain; pullup is then free.
    const std::size_t length = slot.size();
    const char* bytes = reinterpret_cast<const char*>(evbuffer_pullup(slot.get(), -1));
    if (length != 0 && bytes == nullptr) throw std::bad_alloc();
    --remaining;
    if (first) {
      // The piece's leading comma becomes the array's opening bracket.
      body += '[';
      if (length != 0) body.append(bytes + 1, length - 1);
      first = false;
    } else {
      body.append(bytes, length);
    }
    body.append(tail.data(), remaining == 0 ? tail.size() : innerLength);
    ByteBuffer span(std::move(slot));
    if (spares != nullptr) spares->give(span);
  };
  for (ByteBuffer* slot = begin1; slot != end1; ++slot) appendSpan(*slot);
  for (ByteBuffer* slot = begin2; slot != end2; ++slot) appendSpan(*slot);
}

namespace {

// Enough to take back a full queue at the default cap without holding on to
// an unbounded amount of memory at a large one.
constexpr int32_t maxSpareBuffers = 4096;

}  // namespace

RecorderImpl::RecorderImpl(Logger* logger, const TracerOptions* options, EventBase* base, AgentLink* agent)
    : logger_(logger),
      agentConnection_(agent),
      queue_(options->max_buffered_spans),
      spares_(static_cast<std::size_t>(std::min(queue_.capacity(), maxSpareBuffers))),
      earlyFlushThreshold_(nineTenths(queue_.capacity())),
      wakeupThreshold_(half(queue_.capacity())),
      flushTimer_(*base, options->flush_interval, memberCallback<&RecorderImpl::onFlush>, this),
      lastRequestError_(-1),
      maxBufferedSpans_(options->max_buffered_spans),
      dropReportInterval_(options->drop_report_interval),
      dropsReportedAt_(std::chrono::steady_clock::now()) {
  wakeupFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeupFd_ >= 0) {
    wakeupEvent_ = event_new(base->get(), wakeupFd_, EV_READ | EV_PERSIST, eventCallback<&RecorderImpl::onWakeup>, this);
    if (wakeupEvent_ == nullptr || event_add(wakeupEvent_, nullptr) != 0) {
      if (wakeupEvent_ != nullptr) event_free(wakeupEvent_);
      wakeupEvent_ = nullptr;
      close(wakeupFd_);
      wakeupFd_ = -1;
    }
  }
  if (wakeupFd_ < 0) logger_->log(LogLevel::warn, "early flush checked on the tick only: no wakeup event");
}

RecorderImpl::~RecorderImpl() {
  // The loop thread has stopped. A worker that ends within the interval
  // (a reload) would otherwise never report its drops.
  reportDrops(readyAtLastFlush_, true);
  if (wakeupEvent_ != nullptr) event_free(wakeupEvent_);
  if (wakeupFd_ >= 0) close(wakeupFd_);
}

bool RecorderImpl::record(ByteBuffer& buffer) noexcept {
  if (queue_.push(buffer)) {
    if (wakeupFd_ >= 0 && queue_.size() >= wakeupThreshold_ && !wakeupPending_.load(std::memory_order_relaxed) &&
        !wakeupPending_.exchange(true)) {
      const uint64_t one = 1;
      // Nothing to do when it fails: the tick checks as well.
      (void)!write(wakeupFd_, &one, sizeof one);
    }
    return true;
  }
  // The debug line below is off by default: without a count an operator
  // would not learn that spans are lost.
  dropped_.fetch_add(1, std::memory_order_relaxed);
  if (logger_->debugEnabled()) {
    try {
      logger_->log(LogLevel::debug, "Dropping message ", buffer.toString());
    } catch (const std::exception&) {
    }
  }
  // The caller keeps the buffer for its thread's next span: that costs no
  // shared write while the queue stays full.
  return false;
}

void RecorderImpl::onFlush() noexcept {
  try {
    const bool ready = agentConnection_->ready();
    reportDrops(ready);
    if (logger_->debugEnabled()) {
      logger_->log(LogLevel::debug, "Flushing recorder: agent_connected=", ready ? 1 : 0,
                   "; num_spans_in_buffer=", queue_.size(), "; is_active_request_null=", activeRequest_ ? 0 : 1);
    }
    if (!ready || queue_.size() == 0 || activeRequest_) return;

    activeRequest_ = HttpRequest(memberCallback<&RecorderImpl::onFlushResponse>,
                                 memberCallback<&RecorderImpl::onFlushError>, this);
    evbuffer* body = activeRequest_.body();
    std::string& text = batchText_.start();
    queue_.consumeAll([&](ByteBuffer* begin1, ByteBuffer* end1, ByteBuffer* begin2, ByteBuffer* end2) {
      appendBatch(begin1, end1, begin2, end2, agentConnection_->spanTail(), text, &spares_);
    });
    if (text.empty()) {
      // The oldest span's producer is still putting it in: no empty post.
      // The tick looks again at the wakeup threshold, since no span wakes
      // the loop while a wakeup is pending.
      activeRequest_.reset();
      wakeupLeftToTick_ = true;
      return;
    }
    wakeupPending_.store(false);
    wakeupLeftToTick_ = false;
    batchText_.attachTo(body);
    activeRequest_.addHeader("Content-Type", "application/json");
    const std::string& path = agentConnection_->tracesPath();
    if (logger_->debugEnabled()) logger_->log(LogLevel::debug, "sending spans to ", path, ": ", textOf(body));
    activeRequest_.send(agentConnection_->httpConnection(), EVHTTP_REQ_POST, path.c_str());
  } catch (const std::exception& e) {
    // An unsent request left here would block every later flush.
    activeRequest_.reset();
    logger_->log(LogLevel::error, "onFlush failed: ", e.what());
  }
}

void RecorderImpl::reportDrops(bool ready, bool last) noexcept {
  // Drops since the last flush count as taken by a ready agent only when it
  // was ready at both ends: the link became ready between them.
  const bool readyThroughout = ready && readyAtLastFlush_;
  readyAtLastFlush_ = ready;
  if (dropped_.load(std::memory_order_relaxed) != 0) {
    (readyThroughout ? droppedWhileReady_ : droppedWhileWaiting_) += dropped_.exchange(0, std::memory_order_relaxed);
  }
  const uint64_t total = droppedWhileWaiting_ + droppedWhileReady_;
  if (total == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (!last && now - dropsReportedAt_ < dropReportInterval_) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - dropsReportedAt_).count();
  if (droppedWhileReady_ != 0 && droppedWhileWaiting_ != 0) {
    logger_->log(LogLevel::warn, "dropped ", total, " spans in the last ", seconds,
                 " s: the span queue (max_buffered_spans ", maxBufferedSpans_, ") was full, ", droppedWhileWaiting_,
                 " of them while the agent was not ready");
  } else {
    logger_->log(LogLevel::warn, "dropped ", total, " spans in the last ", seconds,
                 " s: the span queue (max_buffered_spans ", maxBufferedSpans_, ") was full while the agent was ",
                 droppedWhileReady_ == 0 ? "not ready" : "ready; posts fall behind the traffic");
  }
  droppedWhileWaiting_ = 0;
  droppedWhileReady_ = 0;
  dropsReportedAt_ = now;
}

void RecorderImpl::onFlushError(evhttp_request_error kind) noexcept { lastRequestError_ = kind; }

void RecorderImpl::onFlushResponse(evhttp_request* request) noexcept {
  const int error = errno;
  try {
    if (requestFailed(request)) {
      logger_->log(LogLevel::error, "failed to post spans to agent: ",
                   failureReason(request, error, lastRequestError_));
      agentConnection_->reset();
    } else {
      const int status = evhttp_request_get_response_code(request);
      if (status < 200 || status > 299) {
        logger_->log(LogLevel::error, "trace request failed with ", status, ": ", reasonPhrase(request));
        agentConnection_->reset();
      }
    }
  } catch (const std::exception& e) {
    logger_->log(LogLevel::error, "onFlushResponse failed: ", e.what());
  }
  // libevent frees the request once this callback returns.
  activeRequest_ = HttpRequest();
  // Spans that came during the post may fill the queue before the next tick.
  flushEarlyFrom(wakeupThreshold_);
}

void RecorderImpl::onWakeup() noexcept {
  uint64_t count = 0;
  (void)!read(wakeupFd_, &count, sizeof count);
  flushEarlyFrom(wakeupThreshold_);
}

void RecorderImpl::flushEarlyFrom(int32_t threshold) noexcept {
  const int32_t size = queue_.size();
  if (size < threshold) {
    // The next span that reaches the wakeup threshold wakes the loop again.
    if (size < wakeupThreshold_) {
      wakeupLeftToTick_ = false;
      if (wakeupPending_.load(std::memory_order_relaxed)) wakeupPending_.store(false);
    }
    return;
  }
  // The end of the post checks again at the wakeup threshold.
  if (activeRequest_) return;
  if (!agentConnection_->ready()) {
    // No span wakes the loop again before the next flush: the tick takes over
    // at the wakeup threshold until the link is ready.
    if (threshold == wakeupThreshold_) wakeupLeftToTick_ = true;
    return;
  }
  if (logger_->debugEnabled()) {
    logger_->log(LogLevel::debug, "Flushing spans early: ", size, " exceeds early flush threshold of ", threshold);
  }
  try {
    flushTimer_.reset();
  } catch (const std::exception& e) {
    logger_->log(LogLevel::error, "checkEarlyFlush failed: ", e.what());
  }
  onFlush();
}

}  // namespace vostrel
