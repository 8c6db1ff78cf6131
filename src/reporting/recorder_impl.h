#pragma once

#include <event2/http.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "plugin/logger.h"
#include "plugin/tracer_options.h"
#include "reporting/agent_link.h"
#include "reporting/batch_text.h"
#include "reporting/span_queue.h"
#include "reporting/spare_buffers.h"
#include "runtime/event_loop.h"
#include "runtime/http_client.h"
#include "runtime/sensor.h"

namespace vostrel {

// The batch visitor of a flush: copies the span pieces of both ranges, in
// order, to the end of body as one JSON array, each completed with a copy of
// tail, and gives every piece's buffer to spares for reuse (freeing those
// spares cannot keep, or all of them when spares is null). Each slot is left
// empty. Copying a few hundred bytes per span costs less than a chain per
// piece and per tail reference, and spares the host threads' allocator.
// Throws what allocation throws; the pieces not yet copied then stay in their
// slots.
void appendBatch(ByteBuffer* begin1, ByteBuffer* end1, ByteBuffer* begin2, ByteBuffer* end2, const std::string& tail,
                 std::string& body, SpareBuffers* spares);

// Buffers finished spans from host threads and posts them to the agent in
// batches from the loop thread: every flush_interval, or early once the queue
// fills (below), only while the agent link is ready and never with two posts
// in flight. A failed post loses its batch and resets the link. Spans that a
// full queue refuses are counted in one warn line per drop_report_interval.
//
// The sensor's tick checks for an early flush at nine tenths. Besides, the
// span that brings the queue to half its cap wakes the loop, which flushes
// at once, and so does the end of a post that finds half the cap queued.
// Waking the loop takes a millisecond and more on a busy or virtual machine
// now and then; at a high span rate the last tenth of the queue filled in
// less than that, and spans were dropped.
//
// Built on the thread that builds the sensor, before the loop runs; record()
// from any thread; everything else on the loop thread only. logger, options,
// base and agent are not owned and outlive the recorder. Destroy it only
// while the loop is not running, and before the link's HttpConnection: a post
// still in flight is then freed by libevent without its callbacks.
class RecorderImpl final : public Recorder {
 public:
  // Throws what the queue and the flush timer throw.
  RecorderImpl(Logger* logger, const TracerOptions* options, EventBase* base, AgentLink* agent);
  RecorderImpl(const RecorderImpl&) = delete;
  RecorderImpl& operator=(const RecorderImpl&) = delete;
  // Frees the queued spans without sending them.
  ~RecorderImpl() override;

  bool record(ByteBuffer& buffer) noexcept override;
  ByteBuffer spareBuffer() noexcept override { return spares_.take(); }

  // The flush timer's callback: posts everything queued as one batch (up to
  // a span that its host thread is still putting in; nothing when that is
  // the oldest).
  void onFlush() noexcept;
  // The sensor's tick: flushes at once (and restarts the flush timer) when
  // the queue holds at least earlyFlushThreshold() spans, or wakeupThreshold()
  // spans while a wakeup was left to the tick (see wakeupLeftToTick_).
  void checkEarlyFlush() noexcept { flushEarlyFrom(wakeupLeftToTick_ ? wakeupThreshold_ : earlyFlushThreshold_); }
  // Callbacks of the traces request.
  void onFlushResponse(evhttp_request* request) noexcept;
  void onFlushError(evhttp_request_error kind) noexcept;

  int32_t queueSize() const noexcept { return queue_.size(); }
  // Nine tenths of this recorder's own max_buffered_spans, rounded down.
  int32_t earlyFlushThreshold() const noexcept { return earlyFlushThreshold_; }
  // Half of max_buffered_spans, rounded down: where a span wakes the loop.
  int32_t wakeupThreshold() const noexcept { return wakeupThreshold_; }
  bool posting() const noexcept { return static_cast<bool>(activeRequest_); }

 private:
  // Loop thread: a host thread asked for an early-flush check.
  void onWakeup() noexcept;
  // Flushes at once (and restarts the flush timer) when the queue holds at
  // least threshold spans, the link is ready and no post is in flight.
  void flushEarlyFrom(int32_t threshold) noexcept;
  // Loop thread, on every flush: adds the spans dropped since the last flush
  // to the counts, and logs them at most once per drop_report_interval, or
  // at once when last (the recorder is going).
  void reportDrops(bool ready, bool last = false) noexcept;

  Logger* logger_;
  AgentLink* agentConnection_;
  SpanQueue queue_;
  SpareBuffers spares_;
  int32_t earlyFlushThreshold_;
  int32_t wakeupThreshold_;
  Timer flushTimer_;
  // Declared before activeRequest_: a request freed with the recorder may
  // still hold it.
  BatchText batchText_;
  HttpRequest activeRequest_;
  int32_t lastRequestError_;
  // An eventfd that host threads write once the queue reaches the wakeup
  // threshold; -1 (and no event) when none could be made: the tick and the
  // end of each post check then.
  int wakeupFd_ = -1;
  event* wakeupEvent_ = nullptr;
  // Set by the host thread that wakes the loop; cleared by the flush that
  // takes the queue or by a check that finds it below the threshold: one
  // wakeup per batch, however long the agent waits.
  std::atomic<bool> wakeupPending_{false};
  // Loop thread only. Set when a check at the wakeup threshold found the link
  // not ready, or a flush found the oldest span still being put in:
  // wakeupPending_ stays set, so no later span wakes the loop, and the tick
  // checks at the wakeup threshold instead. Cleared with wakeupPending_.
  bool wakeupLeftToTick_ = false;
  // Spans refused by a full queue, counted by host threads; the loop thread
  // takes them at each flush.
  std::atomic<uint64_t> dropped_{0};
  // Loop thread only: drops not yet logged, split by whether the link was
  // ready throughout, and when drops were last logged.
  uint64_t droppedWhileWaiting_ = 0;
  uint64_t droppedWhileReady_ = 0;
  bool readyAtLastFlush_ = false;
  int64_t maxBufferedSpans_;
  std::chrono::microseconds dropReportInterval_;
  std::chrono::steady_clock::time_point dropsReportedAt_;
};

}  // namespace vostrel
