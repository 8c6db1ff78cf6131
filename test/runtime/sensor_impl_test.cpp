// The sensor's lifecycle, built directly with short delays against the agent
// simulator on loopback.

#include "runtime/sensor_impl.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <opentracing/tracer.h>
#include <signal.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "agent_simulator/agent_simulator.h"
#include "plugin/tracer_factory.h"
#include "support/child_process.h"
#include "support/loopback_server.h"
#include "support/network_guard.h"
#include "support/process_threads.h"
#include "support/sensor_options.h"
#include "support/text_map_carrier.h"

// Children forked from this threaded test start a sensor thread of their own.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

namespace vostrel {
namespace {

using namespace std::chrono_literals;
using test::pollUntil;
using test::shortDelayOptions;
using test::threadCount;
using test::threadCountSettlesAt;

std::shared_ptr<Logger> quietLogger() {
  auto logger = std::make_shared<Logger>();
  logger->setThreshold(LogLevel::error);
  return logger;
}

class SensorImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::requirePrivateNetwork()) GTEST_SKIP();
    baseThreads_ = test::baselineThreadCount();
  }
  sim::AgentSimulator simulator_;
  int baseThreads_ = 0;
};

// Tracers made while a sensor lives share it, with the first one's options;
// the last release joins its thread before it returns, and the next request
// builds a fresh sensor.
TEST_F(SensorImplTest, SharesOneSensorUntilTheLastReleaseThenBuildsAnew) {
  auto first = getOrCreateSensor(quietLogger(), shortDelayOptions(simulator_.port()));
  TracerOptions other = shortDelayOptions(1);
  other.max_buffered_spans = 5;
  other.service = "other";
  // The tracer whose configuration shows no effect says so.
  std::vector<std::string> warnings;
  auto noting = std::make_shared<Logger>();
  noting->setThreshold(LogLevel::warn);
  noting->setSink([&](LogLevel level, int, opentracing::string_view message) {
    if (level == LogLevel::warn) warnings.emplace_back(message.data(), message.size());
  });
  auto second = getOrCreateSensor(noting, other);
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->options().agent_port, simulator_.port());
  EXPECT_EQ(second->options().max_buffered_spans, 1000);
  EXPECT_EQ(second->options().service, "sensor-test");
  EXPECT_EQ(threadCount(), baseThreads_ + 1);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "the running sensor keeps its service, agent host, port and buffer cap until every tracer "
                          "and span made with it is released; this tracer's differ"}));
  auto alike = getOrCreateSensor(noting, shortDelayOptions(simulator_.port()));
  EXPECT_EQ(alike, first);
  EXPECT_EQ(warnings.size(), 1u);
  // Each of the four alone differs.
  const std::function<void(TracerOptions&)> changes[] = {
      [](TracerOptions& o) { o.service = "other"; }, [](TracerOptions& o) { o.agent_host = "127.0.0.2"; },
      [](TracerOptions& o) { ++o.agent_port; }, [](TracerOptions& o) { o.max_buffered_spans = 5; }};
  for (const auto& change : changes) {
    TracerOptions changed = shortDelayOptions(simulator_.port());
    change(changed);
    EXPECT_EQ(getOrCreateSensor(noting, changed), first);
  }
  EXPECT_EQ(warnings.size(), 5u);
  alike.reset();

  first.reset();
  EXPECT_EQ(threadCount(), baseThreads_ + 1);
  second.reset();
  EXPECT_TRUE(threadCountSettlesAt(baseThreads_)) << "sensor thread not joined";

  auto fresh = getOrCreateSensor(quietLogger(), other);
  EXPECT_EQ(fresh->options().service, "other");
  EXPECT_EQ(threadCount(), baseThreads_ + 1);
}

// Spans queued while the agent was not ready go out at the tick once it is:
// no later span wakes the loop, and the timer is an hour away.
TEST_F(SensorImplTest, TickFlushesSpansQueuedBeforeTheAgentWasReady) {
  const std::string ready = "/com.vostrel.plugin.cpp.4711";
  simulator_.setReadyStatuses({404});
  TracerOptions options = shortDelayOptions(simulator_.port());
  options.max_buffered_spans = 10;
  options.flush_interval = 3600000000;
  options.log_level = LogLevel::off;
  auto tracer = createTracer(options);
  ASSERT_TRUE(simulator_.waitForRequests("HEAD", ready, 1, 10s));
  for (int i = 0; i < 9; ++i) tracer->StartSpan("queued")->Finish();
  // A check after the spans: the loop has seen them while the agent was not ready.
  ASSERT_TRUE(simulator_.waitForRequests("HEAD", ready, simulator_.countRequests("HEAD", ready) + 1, 10s));
  simulator_.setReadyStatuses({200});
  EXPECT_TRUE(simulator_.waitForSpansNamed("queued", 9, 10s));
}

// A span finished after its tracer was released still reaches the agent:
// it keeps the tracer and the sensor alive until it is destroyed.
TEST_F(SensorImplTest, SpanOutlivingItsTracerKeepsTheSensorRunning) {
  auto tracer = createTracer(shortDelayOptions(simulator_.port()));
  auto span = tracer->StartSpan("outlives the tracer");
  tracer.reset();
  ASSERT_TRUE(simulator_.waitForRequests("HEAD", "/com.vostrel.plugin.cpp.4711", 1, 10s));
  span->Finish();
  ASSERT_TRUE(simulator_.waitForSpans(1, 10s));
  EXPECT_EQ(simulator_.spans()[0]["data"]["sdk"]["name"], "outlives the tracer");
  EXPECT_EQ(threadCount(), baseThreads_ + 1);
  span.reset();
  EXPECT_TRUE(threadCountSettlesAt(baseThreads_));
}

// Spans keep reaching the agent after it refused a batch and after it went
// away for a while: each failed post loses only its own batch, and the
// sensor finds the agent again and posts the spans finished since.
TEST_F(SensorImplTest, DeliversAgainAfterTheAgentRefusesOrGoesAway) {
  const std::string ready = "/com.vostrel.plugin.cpp.4711";
  auto tracer = createTracer(shortDelayOptions(simulator_.port()));
  ASSERT_TRUE(simulator_.waitForRequests("HEAD", ready, 1, 10s));
  tracer->StartSpan("before")->Finish();
  ASSERT_TRUE(simulator_.waitForSpansNamed("before", 1, 10s));

  simulator_.setTracesStatus(503);
  tracer->StartSpan("refused")->Finish();
  ASSERT_TRUE(simulator_.waitForRequests("PUT", "/com.vostrel.plugin.cpp.discovery", 2, 10s));
  simulator_.setTracesStatus(200);
  ASSERT_TRUE(simulator_.waitForRequests("HEAD", ready, 2, 10s));
  tracer->StartSpan("after refusal")->Finish();
  EXPECT_TRUE(simulator_.waitForSpansNamed("after refusal", 1, 10s));

  simulator_.setCloseWithoutAnswer(true);
  const std::size_t probes = simulator_.countRequests("GET", "/");
  tracer->StartSpan("lost")->Finish();
  // Gone long enough that the search failed at least once and starts over.
  ASSERT_TRUE(simulator_.waitForRequests("GET", "/", probes + 2, 10s));
  tracer->StartSpan("while away")->Finish();
  simulator_.setCloseWithoutAnswer(false);
  EXPECT_TRUE(simulator_.waitForSpansNamed("while away", 1, 10s));

  // The simulator keeps what it received, answered or not: each span once.
  std::vector<std::string> names;
  for (const auto& span : simulator_.spans()) names.push_back(span["data"]["sdk"]["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"before", "refused", "after refusal", "lost", "while away"}));
  EXPECT_TRUE(simulator_.violations().empty());
}

// An agent that takes the announce but refuses every batch (an overloaded
// one) is not announced to again after every post: once the search that
// follows a refused post has found it, the next refusal waits the retry
// delay. Otherwise each worker probes, announces, checks readiness, posts
// and logs an error many times a second. Batches go through again once the
// agent takes them.
TEST_F(SensorImplTest, AgentRefusingEveryBatchIsAnnouncedToOncePerRetryDelay) {
  using Clock = std::chrono::steady_clock;
  const std::string announce = "/com.vostrel.plugin.cpp.discovery";
  const std::string traces = "/com.vostrel.plugin.cpp/traces.4711";
  TracerOptions options = shortDelayOptions(simulator_.port());
  options.lookup_retry_delay = 1000000;
  options.log_level = LogLevel::off;
  auto tracer = createTracer(options);
  ASSERT_TRUE(simulator_.waitForRequests("HEAD", "/com.vostrel.plugin.cpp.4711", 1, 10s));
  simulator_.setTracesStatus(503);
  std::atomic<bool> tracing{true};
  std::thread host([&] {
    while (tracing.load()) {
      tracer->StartSpan("refused")->Finish();
      std::this_thread::sleep_for(2ms);
    }
  });
  // The first refusal searches at once; every later one waits.
  bool announced = simulator_.waitForRequests("PUT", announce, 2, 10s);
  EXPECT_TRUE(announced);
  Clock::time_point last = Clock::now();
  for (std::size_t announces = 3; announced && announces <= 4; ++announces) {
    announced = simulator_.waitForRequests("PUT", announce, announces, 10s);
    EXPECT_TRUE(announced) << "announce " << announces;
    const Clock::time_point now = Clock::now();
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count(), 800)
        << "announce " << announces;
    last = now;
    EXPECT_EQ(simulator_.countRequests("PUT", announce), announces);
    EXPECT_LE(simulator_.countRequests("POST", traces), announces);
  }
  tracing.store(false);
  host.join();

  simulator_.setTracesStatus(200);
  tracer->StartSpan("accepted")->Finish();
  EXPECT_TRUE(simulator_.waitForSpansNamed("accepted", 1, 5s));
  EXPECT_TRUE(simulator_.violations().empty());
}

// With a probe that the agent holds unanswered, destroying the sensor does
// not wait for the request or its 30 s time-out.
TEST_F(SensorImplTest, DestroysPromptlyWhileTheAgentNeverAnswers) {
  sim::SimulatorConfig config;
  config.delay = 60s;
  sim::AgentSimulator stalled(config);
  const int before = threadCount();
  auto sensor = std::make_shared<SensorImpl>(quietLogger(), shortDelayOptions(stalled.port()), "/nonexistent/route");
  ASSERT_TRUE(stalled.waitForRequests("GET", "/", 1, 10s));
  const auto start = std::chrono::steady_clock::now();
  sensor.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(threadCountSettlesAt(before)) << "sensor thread not joined";
}

// A child forked while the parent's sensor runs gives up the inherited one
// without touching it and builds its own sensor, which announces the child
// and delivers its spans; the parent's sensor keeps working.
TEST_F(SensorImplTest, ForkedChildBuildsItsOwnWorkingSensor) {
  auto parentTracer = createTracer(shortDelayOptions(simulator_.port()));
  ASSERT_TRUE(simulator_.waitForRequests("HEAD", "/com.vostrel.plugin.cpp.4711", 1, 10s));
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(release[1]);
    auto inherited = parentTracer->StartSpan("inherited");
    inherited.reset();
    parentTracer.reset();
    auto own = createTracer(shortDelayOptions(simulator_.port()));
    own->StartSpan("from the child")->Finish();
    char byte;
    while (read(release[0], &byte, 1) < 0) {
    }
    own.reset();
    _exit(0);
  }
  close(release[0]);
  bool delivered = simulator_.waitForSpans(1, 20s);
  close(release[1]);
  int status = 0;
  bool exited = pollUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 10s);
  if (!exited) kill(child, SIGKILL), waitpid(child, &status, 0);
  ASSERT_TRUE(exited) << "child hung";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(delivered);

  auto spans = simulator_.spans();
  ASSERT_EQ(spans.size(), 1u) << "only the child's own span is sent";
  EXPECT_EQ(spans[0]["data"]["sdk"]["name"], "from the child");
  bool childAnnounced = false;
  for (const auto& request : simulator_.requests()) {
    if (request.method == "PUT" && nlohmann::json::parse(request.body).value("pid", 0) == child) childAnnounced = true;
  }
  EXPECT_TRUE(childAnnounced);

  parentTracer->StartSpan("parent after fork")->Finish();
  EXPECT_TRUE(simulator_.waitForSpans(2, 10s));
}

// A child can have its parent's process id: the first process of a new pid
// namespace forked by the first of another. It still gives up the sensor
// it inherited, without waiting for a thread it does not have, and gets its
// own. Exit codes: 77 no namespaces here, 3 not pid 1, 4 handed the inherited
// sensor, 5 the release hung.
TEST(SensorInheritance, ChildWithItsParentsPidGivesUpTheInheritedSensor) {
#ifdef VOSTREL_FORK_UNSAFE_RUNTIME
  GTEST_SKIP() << "the sanitizer's runtime can leave its own locks held in a child forked from busy threads";
#endif
  if (!test::requirePrivateNetwork()) GTEST_SKIP();
  const auto inNewNamespace = [](const std::function<int()>& body) -> int {
    if (unshare(CLONE_NEWPID) != 0) return 77;
    const auto status = test::runForked(body, 20s);
    if (!status) return 5;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 6;
  };
  const auto status = test::runForked(
      [&] {
        return inNewNamespace([&] {
          if (getpid() != 1) return 3;
          auto inherited = getOrCreateSensor(quietLogger(), shortDelayOptions(9));
          return inNewNamespace([&] {
            if (getpid() != 1) return 3;
            const auto own = getOrCreateSensor(quietLogger(), shortDelayOptions(9));
            if (own == inherited) return 4;
            inherited.reset();
            return 0;
          });
        });
      },
      30s);
  ASSERT_TRUE(status);
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 77) GTEST_SKIP() << "no pid namespaces here";
  EXPECT_EQ(test::describeStatus(*status), "exit 0");
}

// A request's worth of tracer calls: a span with a tag and a log, its context
// injected and extracted again, a child of it.
void traceOneRequest(const opentracing::Tracer& tracer) {
  auto span = tracer.StartSpan("request");
  span->SetTag("http.url", "/items?password=x");
  span->Log({{"event", "read"}});
  test::ListWriter<opentracing::TextMapWriter> injected;
  tracer.Inject(span->context(), injected);
  auto parent = tracer.Extract(test::TextMapReader(injected.headers));
  if (parent && *parent) tracer.StartSpan("child", {opentracing::ChildOf(parent->get())})->Finish();
  span->Finish();
}

// Children forked at any moment of a busy sensor's work (every post refused,
// so it logs, announces again and replaces its settings all the time) use
// the inherited tracer, make their own, release both and exit promptly: no
// child inherits a lock held by a thread of the parent.
TEST_F(SensorImplTest, ChildrenForkedAtAnyMomentNeverHang) {
#ifdef VOSTREL_FORK_UNSAFE_RUNTIME
  GTEST_SKIP() << "the sanitizer's runtime can leave its own locks held in a child forked from busy threads";
#endif
  sim::SimulatorConfig config;
  config.tracesStatus = 500;
  sim::AgentSimulator refusing(config);
  TracerOptions options = shortDelayOptions(refusing.port());
  options.log_level = LogLevel::debug;
  const int savedStderr = dup(STDERR_FILENO);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  dup2(devNull, STDERR_FILENO);
  auto tracer = createTracer(options);
  std::atomic<bool> tracing{true};
  std::thread host([&] {
    while (tracing.load()) traceOneRequest(*tracer);
  });
  const auto parentAnnounces = [&] {
    int announces = 0;
    for (const auto& request : refusing.requests()) {
      if (request.method == "PUT" && nlohmann::json::parse(request.body).value("pid", 0) == getpid()) ++announces;
    }
    return announces;
  };
  std::mt19937 random(4711);
  test::ChildOutcomes children;
  // On a loaded machine the parent's sensor may need more rounds to get busy.
  for (int round = 0; (round < 100 || (round < 400 && parentAnnounces() <= 2)) && children.hung == 0; ++round) {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    children.count(test::runForked(
        [&] {
          traceOneRequest(*tracer);
          tracer.reset();
          auto own = createTracer(options);
          traceOneRequest(*own);
          own.reset();
          return 0;
        },
        10s));
  }
  tracing.store(false);
  host.join();
  tracer.reset();
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  close(devNull);
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.failed, 0);
  EXPECT_GT(parentAnnounces(), 2) << "the parent's sensor was not busy";
}

// The id of this process's thread of that name, or "".
std::string threadNamed(const std::string& name) {
  std::string found;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string threadName;
      if (std::getline(comm, threadName) && threadName == name) found = entry->d_name;
    }
    closedir(dir);
  }
  return found;
}

// CPU time the thread of that id has used, in clock ticks.
long threadTicks(const std::string& id) {
  std::ifstream stat("/proc/self/task/" + id + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  // utime and stime are the 12th and 13th fields after the name.
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stol(field);
  }
  return ticks;
}

// A forked child keeps the parent's sockets open, and with them the kernel's
// epoll registration of each, unless the loop removes a socket from its set
// before closing it: an agent that goes away must leave the loop idle, not
// woken again and again by the closed connection the child still holds.
TEST_F(SensorImplTest, LoopStaysIdleWhenAForkedChildHoldsALostAgentConnection) {
#ifdef VOSTREL_FORK_UNSAFE_RUNTIME
  GTEST_SKIP() << "the sanitizer's runtime can leave its own locks held in a child forked from busy threads";
#endif
  auto agent = std::make_unique<sim::AgentSimulator>();
  TracerOptions options = shortDelayOptions(agent->port());
  options.lookup_retry_delay = 10000000;  // no new search within the test
  auto tracer = createTracer(options);
  tracer->StartSpan("before the fork")->Finish();
  ASSERT_TRUE(agent->waitForSpansNamed("before the fork", 1, 10s));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  agent.reset();
  const std::string loop = threadNamed(SensorImpl::threadName);
  const long before = threadTicks(loop);
  std::this_thread::sleep_for(2s);
  const long used = threadTicks(loop) - before;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_LT(used * 1000 / sysconf(_SC_CLK_TCK), 500) << "ms of CPU in 2 s: the loop thread is busy";
}

// A host that closed its standard error, before the sensor started or while
// it waits to connect: descriptor 2 must not become the agent connection,
// into which every log line would then go (the agent refused the announce
// that followed one, for good).
TEST_F(SensorImplTest, LogLinesStayOutOfTheAgentConnectionWhenTheHostClosedStandardError) {
  for (const bool closedFirst : {true, false}) {
    SCOPED_TRACE(closedFirst ? "closed before the sensor started" : "closed after the sensor started");
    const std::string name = closedFirst ? "closed before" : "closed after";
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    TracerOptions options = shortDelayOptions(simulator_.port());
    options.connect_delay = 300000;
    options.log_level = LogLevel::debug;
    bool arrived = false;
    {
      if (closedFirst) close(STDERR_FILENO);
      auto tracer = createTracer(options);
      if (!closedFirst) close(STDERR_FILENO);
      tracer->StartSpan(name)->Finish();
      arrived = simulator_.waitForSpansNamed(name, 1, 10s);
    }
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_TRUE(arrived);
    EXPECT_TRUE(simulator_.violations().empty()) << simulator_.violations().front();
  }
}

// The "SigBlk" mask of one thread of this process, bit n - 1 for signal n.
unsigned long long blockedSignals(const std::string& threadId) {
  std::ifstream status("/proc/self/task/" + threadId + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  ADD_FAILURE() << "no SigBlk for thread " << threadId;
  return 0;
}

bool blocks(unsigned long long mask, int signal) { return (mask >> (signal - 1)) & 1; }

// The loop thread takes no asynchronous signal (a SIGPIPE from an agent that
// closes mid-post stays pending there instead of ending the host), but faults
// on it are still delivered, to the host's handler if it has one, also when
// the thread that builds the sensor blocks every signal; that thread keeps
// its mask.
TEST(SensorSignals, LoopThreadBlocksAsynchronousSignalsOnly) {
  if (!test::requirePrivateNetwork()) GTEST_SKIP();
  for (const bool hostBlocksAll : {false, true}) {
    SCOPED_TRACE(hostBlocksAll ? "the host blocks every signal" : "the host blocks none");
    sigset_t hostMask, original, before, after;
    if (hostBlocksAll) {
      sigfillset(&hostMask);
    } else {
      sigemptyset(&hostMask);
    }
    pthread_sigmask(SIG_SETMASK, &hostMask, &original);
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    auto sensor = std::make_shared<SensorImpl>(quietLogger(), shortDelayOptions(test::closedLoopbackPort()));
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    pthread_sigmask(SIG_SETMASK, &original, nullptr);
    std::string loopThread;
    ASSERT_TRUE(pollUntil([&] { return !(loopThread = threadNamed(SensorImpl::threadName)).empty(); }, 5s));
    const unsigned long long mask = blockedSignals(loopThread);
    for (int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM, SIGIO, SIGWINCH}) {
      EXPECT_TRUE(blocks(mask, signal)) << strsignal(signal);
    }
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
      EXPECT_FALSE(blocks(mask, signal)) << strsignal(signal);
    }
    for (int signal = 1; signal < 32; ++signal) {
      EXPECT_EQ(sigismember(&before, signal), sigismember(&after, signal)) << strsignal(signal);
    }
  }
}

std::atomic<pid_t> handledOn{0};
void recordHandlingThread(int) { handledOn.store(static_cast<pid_t>(syscall(SYS_gettid))); }

// A host that blocks a signal and waits for it (as NGINX's master does in
// sigsuspend) gets it, instead of its handler running on the loop thread
// while the host waits on. The host blocks it only after the sensor started,
// so the loop thread cannot have inherited that.
TEST(SensorSignals, ProcessSignalsWaitForTheHostThread) {
  if (!test::requirePrivateNetwork()) GTEST_SKIP();
  struct sigaction handler {}, previousHandler{};
  handler.sa_handler = recordHandlingThread;
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &handler, &previousHandler), 0);
  handledOn.store(0);
  {
    auto sensor = std::make_shared<SensorImpl>(quietLogger(), shortDelayOptions(test::closedLoopbackPort()));
    sigset_t usr1, previousMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &previousMask), 0);
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    // Time for any thread that would take it to do so.
    std::this_thread::sleep_for(200ms);
    const timespec wait{2, 0};
    EXPECT_EQ(sigtimedwait(&usr1, nullptr, &wait), SIGUSR1);
    EXPECT_EQ(handledOn.load(), 0) << "handled on thread " << handledOn.load();
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  }
  sigaction(SIGUSR1, &previousHandler, nullptr);
}

}  // namespace
}  // namespace vostrel
