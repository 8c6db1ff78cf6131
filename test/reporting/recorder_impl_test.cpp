#include "reporting/recorder_impl.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/loop_runner.h"
#include "support/loopback_server.h"
#include "support/network_guard.h"

namespace vostrel {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::runLoopUntil;

const std::string kTail = ",\"service\":\"shop\"},\"n\":\"sdk\",\"f\":{\"e\":4711,\"h\":\"agent-uuid\"}}]";
const std::string kTracesPath = "/com.vostrel.plugin.cpp/traces.4711";

// The agent connection as the recorder sees it, with every answer in the
// test's hands.
class StandInLink : public AgentLink {
 public:
  explicit StandInLink(EventBase& base) : connection_(base, 2000000), unconnected_(base, 2000000) {}
  bool ready() const noexcept override { return ready_; }
  const std::string& spanTail() const noexcept override { return tail_; }
  const std::string& tracesPath() const noexcept override { return path_; }
  HttpConnection& httpConnection() noexcept override { return connected_ ? connection_ : unconnected_; }
  void reset() noexcept override {
    ++resets_;
    ready_ = false;
  }

  bool ready_ = true;
  int resets_ = 0;
  std::string tail_ = kTail;
  std::string path_ = kTracesPath;
  HttpConnection connection_;
  // Handed out instead of connection_ while connected_ is false: a request
  // sent on it fails at once.
  bool connected_ = true;
  HttpConnection unconnected_;
};

// A span piece as serialization leaves it: a leading comma, the record open.
std::string piece(int id) {
  return ",{\"t\":" + std::to_string(id) + ",\"s\":" + std::to_string(id) + ",\"ts\":1,\"d\":0,\"data\":{\"sdk\":{\"name\":\"op" +
         std::to_string(id) + "\"}";
}

std::string batchOf(const std::vector<int>& ids) {
  std::string body = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    body += piece(ids[i]).substr(i == 0 ? 1 : 0);
    body += i + 1 == ids.size() ? kTail : kTail.substr(0, kTail.size() - 1);
  }
  return body;
}

// The N of "in the last N s" in a drop line, or -1.
long secondsIn(const std::string& text) {
  const std::string before = " spans in the last ";
  const std::size_t at = text.find(before);
  return at == std::string::npos ? -1 : std::stol(text.substr(at + before.size()));
}

// Calls checkEarlyFlush every 5 ms, as the sensor's tick does.
struct Tick {
  RecorderImpl* recorder;
  void onTick() noexcept { recorder->checkEarlyFlush(); }
};

TEST(AppendBatchTest, JoinsWrappedRangesInOrderAndGivesThePiecesBack) {
  // Both ranges come out in order as one array after what body held, the
  // slots are left empty, and each piece's buffer goes to the spares with its
  // bytes; the tail is copied, so changing it afterwards leaves the body as
  // it was.
  std::vector<ByteBuffer> slots(5);
  for (int i = 0; i < 5; ++i) slots[i].append(piece(i + 1));
  std::string tail = kTail;
  SpareBuffers spares(8);
  std::string body = "kept";
  // Ring order: slots 3..4, then 0..1 (slot 2 is the free one). Ends are
  // formed from data(): operator[] at the size is out of range.
  ByteBuffer* const ring = slots.data();
  appendBatch(ring + 3, ring + 5, ring, ring + 2, tail, body, &spares);
  EXPECT_EQ(body, "kept" + batchOf({4, 5, 1, 2}));
  EXPECT_FALSE(slots[3] || slots[4] || slots[0] || slots[1]);
  EXPECT_TRUE(slots[2]);
  tail.replace(tail.find("4711"), 4, "1234");
  EXPECT_EQ(body, "kept" + batchOf({4, 5, 1, 2}));
  for (const int id : {4, 5, 1, 2}) EXPECT_EQ(spares.take().toString(), piece(id));
  EXPECT_FALSE(spares.take());

  // Spares that are full, or none at all: the pieces are freed.
  SpareBuffers two(2);
  std::vector<ByteBuffer> more(3);
  for (int i = 0; i < 3; ++i) more[i].append(piece(i + 1));
  std::string second;
  appendBatch(more.data(), more.data() + 3, nullptr, nullptr, kTail, second, &two);
  EXPECT_EQ(second, batchOf({1, 2, 3}));
  EXPECT_EQ(two.take().toString(), piece(1));
  EXPECT_EQ(two.take().toString(), piece(2));
  EXPECT_FALSE(two.take());

  std::string empty;
  appendBatch(nullptr, nullptr, nullptr, nullptr, tail, empty, nullptr);
  EXPECT_EQ(empty, "");
}

// A large piece's buffer is freed rather than reused: its memory would stay
// with every later piece it carried.
TEST(AppendBatchTest, FreesTheBuffersOfLargePieces) {
  const std::string largest = "," + std::string(maxReusedPieceLength - 1, 'x');
  std::vector<ByteBuffer> slots(2);
  slots[0].append(largest);
  slots[1].append(largest + "x");
  SpareBuffers spares(4);
  std::string body;
  appendBatch(slots.data(), slots.data() + 2, nullptr, nullptr, kTail, body, &spares);
  EXPECT_EQ(body, "[" + largest.substr(1) + kTail.substr(0, kTail.size() - 1) + largest + "x" + kTail);
  EXPECT_EQ(spares.take().toString(), largest);
  EXPECT_FALSE(spares.take());
}

class RecorderImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::requirePrivateNetwork());
    logger_.setThreshold(LogLevel::debug);
    logger_.setSink([this](LogLevel level, int, opentracing::string_view message) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, std::string(message)});
    });
    options_.max_buffered_spans = 10;
    options_.flush_interval = 20000;
    link_.connection_.connect(server_.host(), server_.port());
  }

  void build() { recorder_ = std::make_unique<RecorderImpl>(&logger_, &options_, &base_, &link_); }

  bool record(int id) {
    ByteBuffer span;
    span.append(piece(id));
    return recorder_->record(span);
  }

  // The first logged line at level that starts with prefix, or "".
  std::string line(LogLevel level, const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [lineLevel, text] : lines_) {
      if (lineLevel == level && text.compare(0, prefix.size(), prefix) == 0) return text;
    }
    return {};
  }
  int count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    int found = 0;
    for (const auto& entry : lines_) found += entry.second.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return found;
  }

  // Before the logger, whose sink fills them: a recorder that goes with
  // unreported drops logs them.
  std::mutex mutex_;
  std::vector<std::pair<LogLevel, std::string>> lines_;  // guarded by mutex_
  EventBase base_;
  LoopbackServer server_;
  Logger logger_;
  TracerOptions options_;
  StandInLink link_{base_};
  // Destroyed before the link's connection, as in the sensor.
  std::unique_ptr<RecorderImpl> recorder_;
};

TEST_F(RecorderImplTest, PostsOneBatchWithExactBodyAndContentType) {
  // A timed flush posts every queued span once, in push order, each completed
  // with the tail, as one JSON array with the "Content-Type" header.
  build();
  for (int id : {1, 2, 3}) ASSERT_TRUE(record(id));
  ASSERT_TRUE(runLoopUntil(base_, [&] { return server_.requestCount() == 1 && !recorder_->posting(); }));
  const test::ReceivedRequest post = server_.requests().at(0);
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, kTracesPath);
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.body, batchOf({1, 2, 3}));
  const auto batch = nlohmann::json::parse(post.body);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[2]["data"]["sdk"]["name"], "op3");
  EXPECT_EQ(batch[0]["f"]["e"], 4711);
  EXPECT_EQ(recorder_->queueSize(), 0);
  EXPECT_EQ(line(LogLevel::debug, "Flushing recorder: "),
            "Flushing recorder: agent_connected=1; num_spans_in_buffer=3; is_active_request_null=1");
  EXPECT_EQ(line(LogLevel::debug, "sending spans to "), "sending spans to " + kTracesPath + ": " + batchOf({1, 2, 3}));

  // The posted spans' buffers wait for reuse by the next spans, oldest first.
  for (int id : {1, 2, 3}) EXPECT_EQ(recorder_->spareBuffer().toString(), piece(id));
  EXPECT_FALSE(recorder_->spareBuffer());

  // Timed flushes with nothing queued post nothing.
  test::runLoopFor(base_, 60ms);
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(link_.resets_, 0);
}

TEST_F(RecorderImplTest, HoldsSpansWhileAPostIsInFlight) {
  // A flush during a post sends nothing; its spans go in the next batch after
  // the answer.
  options_.flush_interval = 60000000;
  server_.setDelay(150ms);
  build();
  record(1);
  recorder_->onFlush();
  ASSERT_TRUE(recorder_->posting());
  ASSERT_TRUE(runLoopUntil(base_, [&] { return server_.requestCount() == 1; }));
  record(2);
  record(3);
  recorder_->onFlush();
  EXPECT_EQ(line(LogLevel::debug, "Flushing recorder: agent_connected=1; num_spans_in_buffer=2"),
            "Flushing recorder: agent_connected=1; num_spans_in_buffer=2; is_active_request_null=0");
  EXPECT_EQ(recorder_->queueSize(), 2);
  ASSERT_TRUE(runLoopUntil(base_, [&] { return !recorder_->posting(); }));
  EXPECT_EQ(server_.requestCount(), 1u);
  recorder_->onFlush();
  ASSERT_TRUE(runLoopUntil(base_, [&] { return server_.requestCount() == 2 && !recorder_->posting(); }));
  EXPECT_EQ(server_.requests().at(0).body, batchOf({1}));
  EXPECT_EQ(server_.requests().at(1).body, batchOf({2, 3}));
}

TEST_F(RecorderImplTest, FailedPostDropsBatchAndResetsLink) {
  // An error status and each transport failure log their line, reset the agent
  // link and lose the batch; nothing is posted until the link is ready again.
  struct Case {
    const char* name;
    void (*setUp)(LoopbackServer&, StandInLink&);
    std::string logged;  // the error line, or its start when it ends in errno's text
  };
  const std::vector<Case> cases = {
      {"503", [](LoopbackServer& s, StandInLink&) { s.respondWith(503); },
       "trace request failed with 503: Service Unavailable"},
      {"404", [](LoopbackServer& s, StandInLink&) { s.respondWith(404); }, "trace request failed with 404: Not Found"},
      {"300", [](LoopbackServer& s, StandInLink&) { s.respondWith(300); },
       "trace request failed with 300: Multiple Choices"},
      // The reason phrase is the peer's text: it cannot start a line of its own.
      {"forged reason",
       [](LoopbackServer& s, StandInLink& l) {
         LoopbackServer::Reply reply;
         reply.status = 500;
         reply.reason = "Oops\r\x1b[2Jforged";
         s.respondWith(l.tracesPath(), reply);
       },
       "trace request failed with 500: Oops\\r\\x1b[2Jforged"},
      // Not errno's text: libevent's own shutdown() of the socket leaves
      // "Transport endpoint is not connected" there.
      {"refused", [](LoopbackServer&, StandInLink& l) { l.connection_.connect("127.0.0.1", test::closedLoopbackPort()); },
       "failed to post spans to agent: could not connect"},
      {"closed early", [](LoopbackServer& s, StandInLink&) { s.closeEarly(); },
       "failed to post spans to agent: EOF reached"},
  };
  options_.flush_interval = 10000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearReplies();
    server_.clearRequests();
    link_.connection_.connect(server_.host(), server_.port());
    link_.ready_ = true;
    link_.resets_ = 0;
    lines_.clear();
    build();
    c.setUp(server_, link_);
    record(1);
    record(2);
    ASSERT_TRUE(runLoopUntil(base_, [&] { return link_.resets_ == 1 && !recorder_->posting(); }));
    const std::string logged = line(LogLevel::error, c.logged);
    if (c.logged.back() == ' ') {
      EXPECT_GT(logged.size(), c.logged.size()) << logged;
    } else {
      EXPECT_EQ(logged, c.logged);
    }
    EXPECT_EQ(recorder_->queueSize(), 0);

    // Not ready: spans wait however many flushes pass.
    server_.clearReplies();
    link_.connection_.connect(server_.host(), server_.port());
    const std::size_t before = server_.requestCount();
    record(3);
    test::runLoopFor(base_, 50ms);
    EXPECT_EQ(server_.requestCount(), before);
    EXPECT_EQ(recorder_->queueSize(), 1);

    link_.ready_ = true;
    ASSERT_TRUE(runLoopUntil(base_, [&] { return server_.requestCount() == before + 1 && !recorder_->posting(); }));
    EXPECT_EQ(server_.requests().back().body, batchOf({3}));
    EXPECT_EQ(link_.resets_, 1);
    recorder_.reset();
  }
}

// errno is whatever this thread last left in it (a failed allocation in
// another callback, say): a post that the agent ends on a connection already
// open is an end of file, not a host out of memory.
TEST_F(RecorderImplTest, EndOfFileIsNotBlamedOnAnEarlierErrno) {
  options_.flush_interval = 10000;
  build();
  record(1);
  ASSERT_TRUE(runLoopUntil(base_, [&] { return server_.requestCount() == 1 && !recorder_->posting(); }));
  server_.closeEarly();
  for (const int stale : {ENOMEM, EMFILE}) {
    SCOPED_TRACE(stale);
    lines_.clear();
    link_.ready_ = true;
    record(2);
    errno = stale;
    ASSERT_TRUE(runLoopUntil(base_, [&] { return !line(LogLevel::error, "failed to post").empty(); }));
    EXPECT_EQ(line(LogLevel::error, "failed to post"), "failed to post spans to agent: EOF reached");
    ASSERT_TRUE(runLoopUntil(base_, [&] { return !recorder_->posting(); }));
    link_.connection_.connect(server_.host(), server_.port());
    server_.clearReplies();
    link_.ready_ = true;
    record(3);
    ASSERT_TRUE(runLoopUntil(base_, [&] { return recorder_->queueSize() == 0 && !recorder_->posting(); }));
    server_.closeEarly();
  }
}

TEST_F(RecorderImplTest, FlushesEarlyAtNineTenthsOfItsOwnCap) {
  // The tick's check flushes at nine tenths of the recorder's own
  // max_buffered_spans, also when an earlier recorder in the process had
  // another cap; with a cap of 1 the threshold is 0 and every idle tick
  // flushes. A span wakes the loop at half the cap.
  struct Case {
    int64_t cap;
    int32_t threshold;
    int32_t wakeup;
  };
  options_.flush_interval = 60000000;
  for (const Case c : {Case{1000, 900, 500}, Case{10, 9, 5}, Case{50, 45, 25}, Case{1, 0, 0}}) {
    SCOPED_TRACE(c.cap);
    options_.max_buffered_spans = c.cap;
    server_.clearRequests();
    lines_.clear();
    build();
    EXPECT_EQ(recorder_->earlyFlushThreshold(), c.threshold);
    EXPECT_EQ(recorder_->wakeupThreshold(), c.wakeup);
    for (int id = 1; id < c.threshold; ++id) ASSERT_TRUE(record(id));
    recorder_->checkEarlyFlush();
    EXPECT_FALSE(recorder_->posting());
    const std::string expected = "Flushing spans early: " + std::to_string(c.threshold) +
                                 " exceeds early flush threshold of " + std::to_string(c.threshold);
    if (c.threshold > 0) {
      // Checked before the loop runs, which would take the wakeup first.
      record(c.threshold);
      recorder_->checkEarlyFlush();
      EXPECT_EQ(line(LogLevel::debug, "Flushing spans early: "), expected);
      ASSERT_TRUE(runLoopUntil(base_, [&] { return server_.requestCount() == 1 && !recorder_->posting(); }));
      EXPECT_EQ(nlohmann::json::parse(server_.requests().at(0).body).size(), static_cast<std::size_t>(c.threshold));
    } else {
      // Idle ticks keep flushing an empty queue, and post nothing.
      Tick tick{recorder_.get()};
      Timer ticker(base_, 5000, memberCallback<&Tick::onTick>, &tick);
      ASSERT_TRUE(runLoopUntil(base_, [&] { return count("Flushing spans early: ") >= 3; }));
      EXPECT_EQ(line(LogLevel::debug, "Flushing spans early: "), expected);
      EXPECT_EQ(server_.requestCount(), 0u);
    }
    recorder_.reset();
  }
}

TEST_F(RecorderImplTest, EarlyFlushRestartsTheFlushTimer) {
  // After an early flush the timed flush comes a full interval later.
  options_.max_buffered_spans = 10;
  options_.flush_interval = 300000;
  build();
  // Half an interval passes first, so a timer that was not restarted would
  // fire well before a full interval after the early flush.
  test::runLoopFor(base_, 150ms);
  ASSERT_EQ(count("Flushing recorder: "), 0);
  for (int id = 1; id <= 9; ++id) record(id);
  recorder_->checkEarlyFlush();
  const auto early = std::chrono::steady_clock::now();
  ASSERT_TRUE(recorder_->posting());
  ASSERT_TRUE(runLoopUntil(base_, [&] { return !recorder_->posting(); }));
  lines_.clear();
  ASSERT_TRUE(runLoopUntil(base_, [&] { return count("Flushing recorder: ") > 0; }));
  const auto timed = std::chrono::steady_clock::now();
  // Some slack for libevent's coarse clock; an unrestarted timer comes
  // 150 ms after the early flush.
  EXPECT_GE(timed - early, 250ms);
}

TEST_F(RecorderImplTest, SpanReachingHalfTheCapFlushesWithoutWaitingForATick) {
  // No tick runs here: the span that brings the queue to half its cap (5 of
  // 10) wakes the loop, and spans that reach it again during the post go out
  // as soon as the answer comes; fewer wait for the timer.
  options_.flush_interval = 60000000;
  server_.setDelay(100ms);
  build();
  for (int id = 1; id <= 4; ++id) ASSERT_TRUE(record(id));
  test::runLoopFor(base_, 50ms);
  ASSERT_EQ(server_.requestCount(), 0u);
  ASSERT_TRUE(record(5));
  ASSERT_TRUE(runLoopUntil(base_, [&] { return server_.requestCount() == 1; }));
  ASSERT_TRUE(recorder_->posting());
  for (int id = 6; id <= 10; ++id) ASSERT_TRUE(record(id));
  ASSERT_TRUE(runLoopUntil(base_, [&] { return server_.requestCount() == 2 && !recorder_->posting(); }));
  ASSERT_TRUE(record(11));
  test::runLoopFor(base_, 50ms);
  EXPECT_EQ(server_.requestCount(), 2u);
  EXPECT_EQ(server_.requests().at(0).body, batchOf({1, 2, 3, 4, 5}));
  EXPECT_EQ(server_.requests().at(1).body, batchOf({6, 7, 8, 9, 10}));
  EXPECT_EQ(line(LogLevel::debug, "Flushing spans early: "), "Flushing spans early: 5 exceeds early flush threshold of 5");
  EXPECT_EQ(count("Flushing spans early: "), 2);
  EXPECT_EQ(count("Dropping message "), 0);
}

TEST_F(RecorderImplTest, WakeupThatFoundTheLinkNotReadyLeavesLaterSpansAbleToWakeTheLoop) {
  // The span that brings the queue to half its cap wakes the loop while the
  // agent is not ready, so nothing can go out. Once the link is ready, the
  // next span, the queue still at or above half its cap, goes out at once
  // with the others: it does not wait for nine tenths or for the timer.
  options_.flush_interval = 60000000;
  link_.ready_ = false;
  build();
  Tick tick{recorder_.get()};
  Timer ticker(base_, 5000, memberCallback<&Tick::onTick>, &tick);
  for (int id = 1; id <= 5; ++id) ASSERT_TRUE(record(id));
  test::runLoopFor(base_, 30ms);
  ASSERT_EQ(server_.requestCount(), 0u);
  link_.ready_ = true;
  ASSERT_TRUE(record(6));
  EXPECT_TRUE(runLoopUntil(base_, [&] { return server_.requestCount() == 1 && !recorder_->posting(); }, 2s));
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(server_.requests().at(0).body, batchOf({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(count("Dropping message "), 0);
}

TEST_F(RecorderImplTest, FullQueueDropsWithDebugLineAndNothingGoesOutUntilReady) {
  // While the agent is not ready spans pile up to the cap, later ones are
  // dropped with their text logged, and no flush posts anything.
  options_.max_buffered_spans = 5;
  options_.flush_interval = 5000;
  link_.ready_ = false;
  build();
  for (int id = 1; id <= 5; ++id) EXPECT_TRUE(record(id));
  ByteBuffer refused;
  refused.append(piece(6));
  EXPECT_FALSE(recorder_->record(refused));
  EXPECT_EQ(line(LogLevel::debug, "Dropping message "), "Dropping message " + piece(6));
  // The dropped span's buffer stays with the caller (the span keeps it for
  // its thread's next span), not with the shared spares.
  EXPECT_EQ(refused.toString(), piece(6));
  EXPECT_FALSE(recorder_->spareBuffer());

  Tick tick{recorder_.get()};
  Timer ticker(base_, 5000, memberCallback<&Tick::onTick>, &tick);
  ASSERT_TRUE(runLoopUntil(base_, [&] { return count("Flushing recorder: ") >= 5; }));
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(count("Flushing spans early: "), 0);
  EXPECT_EQ(line(LogLevel::debug, "Flushing recorder: "),
            "Flushing recorder: agent_connected=0; num_spans_in_buffer=5; is_active_request_null=1");
}

TEST_F(RecorderImplTest, CountsDroppedSpansInOneWarnLinePerInterval) {
  // The per-span line is debug only: at the default level a warn line counts
  // the drops, at most once per interval, and says whether the agent was
  // ready; nothing is logged while no span is dropped.
  logger_.setThreshold(LogLevel::warn);
  options_.max_buffered_spans = 2;
  options_.flush_interval = 5000;
  options_.drop_report_interval = 500000;
  const std::string full = " s: the span queue (max_buffered_spans 2) was full";
  auto warnings = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [level, text] : lines_) {
      if (level == LogLevel::warn) found.push_back(text);
    }
    return found;
  };
  auto expectLine = [&](const std::string& count, const std::string& end) {
    ASSERT_TRUE(runLoopUntil(base_, [&] { return warnings().size() == 1; }));
    const std::string text = warnings().front();
    EXPECT_EQ(text.rfind("dropped " + count + " spans in the last ", 0), 0u) << text;
    // Half a second since the last line, in whole seconds.
    EXPECT_LT(secondsIn(text), 30) << text;
    EXPECT_NE(text.find(full + end), std::string::npos) << text;
    EXPECT_EQ(text.size(), text.find(full + end) + full.size() + end.size()) << text;
    lines_.clear();
  };

  link_.ready_ = false;
  build();
  for (int id = 1; id <= 5; ++id) record(id);
  expectLine("3", " while the agent was not ready");
  // Further drops wait for the interval: one line, however many spans.
  for (int id = 6; id <= 8; ++id) record(id);
  test::runLoopFor(base_, 30ms);
  EXPECT_TRUE(warnings().empty());
  expectLine("3", " while the agent was not ready");
  test::runLoopFor(base_, 150ms);
  EXPECT_TRUE(warnings().empty());

  // Dropped while the agent takes spans: posts fall behind.
  link_.ready_ = true;
  ASSERT_TRUE(runLoopUntil(base_, [&] { return recorder_->queueSize() == 0 && !recorder_->posting(); }));
  for (int id = 9; id <= 12; ++id) record(id);
  expectLine("2", " while the agent was ready; posts fall behind the traffic");

  // Both, in one line. Spans dropped before the link became ready count as
  // such, though the first flush to take them finds it ready.
  ASSERT_TRUE(runLoopUntil(base_, [&] { return recorder_->queueSize() == 0 && !recorder_->posting(); }));
  link_.ready_ = false;
  test::runLoopFor(base_, 20ms);
  for (int id = 13; id <= 15; ++id) record(id);
  link_.ready_ = true;
  ASSERT_TRUE(runLoopUntil(base_, [&] { return recorder_->queueSize() == 0 && !recorder_->posting(); }));
  for (int id = 16; id <= 19; ++id) record(id);
  expectLine("3", ", 1 of them while the agent was not ready");

  // A recorder that goes (a worker ending) reports its drops at once.
  ASSERT_TRUE(runLoopUntil(base_, [&] { return recorder_->queueSize() == 0; }));
  for (int id = 20; id <= 23; ++id) record(id);
  recorder_.reset();
  ASSERT_EQ(warnings().size(), 1u);
  expectLine("2", " while the agent was ready; posts fall behind the traffic");
}

TEST_F(RecorderImplTest, DropLinesOnlyForDropsAndWithTheTimeSinceTheLast) {
  // Intervals without drops, and a recorder that goes without any, log
  // nothing.
  logger_.setThreshold(LogLevel::warn);
  options_.max_buffered_spans = 2;
  options_.flush_interval = 5000;
  options_.drop_report_interval = 10000;
  build();
  for (int id = 1; id <= 2; ++id) ASSERT_TRUE(record(id));
  ASSERT_TRUE(runLoopUntil(base_, [&] { return server_.requestCount() == 1 && !recorder_->posting(); }));
  test::runLoopFor(base_, 50ms);
  recorder_.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_TRUE(lines_.empty());
  }

  // A recorder that goes before the interval counts the time it ran, not
  // the interval.
  options_.drop_report_interval = 60000000;
  link_.ready_ = false;
  build();
  for (int id = 1; id <= 3; ++id) record(id);
  recorder_.reset();
  const std::string text = line(LogLevel::warn, "dropped ");
  EXPECT_EQ(text.rfind("dropped 1 spans in the last ", 0), 0u) << text;
  EXPECT_LT(secondsIn(text), 60) << text;
}

TEST_F(RecorderImplTest, DropsNoLinesBelowDebug) {
  // At the warn threshold a dropped span and the flush lines are not logged.
  logger_.setThreshold(LogLevel::warn);
  options_.max_buffered_spans = 1;
  build();
  record(1);
  EXPECT_FALSE(record(2));
  recorder_->onFlush();
  ASSERT_TRUE(runLoopUntil(base_, [&] { return server_.requestCount() == 1 && !recorder_->posting(); }));
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(RecorderImplTest, FailedSendDiscardsRequestSoLaterFlushesPost) {
  // When a flush fails after its request was built, the error is logged, the
  // batch is lost and the next flush posts normally, with a body of its own.
  options_.flush_interval = 60000000;
  build();
  link_.connected_ = false;
  record(1);
  recorder_->onFlush();
  EXPECT_EQ(line(LogLevel::error, "onFlush failed: "), "onFlush failed: evhttp_make_request failed");
  EXPECT_FALSE(recorder_->posting());
  EXPECT_EQ(recorder_->queueSize(), 0);

  link_.connected_ = true;
  record(2);
  recorder_->onFlush();
  ASSERT_TRUE(runLoopUntil(base_, [&] { return server_.requestCount() == 1 && !recorder_->posting(); }));
  EXPECT_EQ(server_.requests().at(0).body, batchOf({2}));
}

TEST_F(RecorderImplTest, SpansRecordedFromManyThreadsArePostedOnceEach) {
  // Host threads record while the loop flushes: every accepted span reaches
  // the agent exactly once, and only refused ones are missing.
  logger_.setThreshold(LogLevel::warn);
  options_.max_buffered_spans = 200;
  options_.flush_interval = 5000;
  build();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 400;
  std::atomic<int> accepted{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ByteBuffer span;
        span.append(piece(t * kPerThread + i + 1));
        if (recorder_->record(span)) accepted.fetch_add(1);
        if (i % 50 == 0) std::this_thread::yield();
      }
      finished.fetch_add(1);
    });
  }
  Tick tick{recorder_.get()};
  Timer ticker(base_, 5000, memberCallback<&Tick::onTick>, &tick);
  std::set<int64_t> posted;
  std::size_t records = 0;
  auto collect = [&] {
    for (const test::ReceivedRequest& post : server_.requests()) {
      for (const auto& record : nlohmann::json::parse(post.body)) {
        posted.insert(record["s"].get<int64_t>());
        ++records;
      }
    }
  };
  const bool done = runLoopUntil(
      base_,
      [&] {
        if (finished.load() < kThreads || recorder_->queueSize() > 0 || recorder_->posting()) return false;
        posted.clear();
        records = 0;
        collect();
        return records == static_cast<std::size_t>(accepted.load());
      },
      std::chrono::seconds(30));
  for (std::thread& producer : producers) producer.join();
  ASSERT_TRUE(done) << records << " of " << accepted.load();
  EXPECT_EQ(posted.size(), records);
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(link_.resets_, 0);
}

TEST_F(RecorderImplTest, DestructionFreesQueuedSpansWithoutSending) {
  // Destroying the recorder sends nothing; queued spans and a post in flight
  // are freed (the leak checker sees any that are not).
  server_.stall();
  options_.flush_interval = 60000000;
  build();
  record(1);
  recorder_->onFlush();
  ASSERT_TRUE(runLoopUntil(base_, [&] { return server_.requestCount() == 1; }));
  record(2);
  record(3);
  recorder_.reset();
  link_.connection_.connect(server_.host(), server_.port());
  test::runLoopFor(base_, 30ms);
  EXPECT_EQ(server_.requestCount(), 1u);
}

}  // namespace
}  // namespace vostrel
