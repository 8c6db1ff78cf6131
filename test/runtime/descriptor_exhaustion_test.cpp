// The sensor when the process runs out of file descriptors. Each case runs in
// a forked child that lowers its own descriptor limit and fills it, against
// the agent simulator of the parent: a host at its limit must keep running,
// and spans must reach the agent again once descriptors are back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_simulator/agent_simulator.h"
#include "plugin/tracer_factory.h"
#include "plugin/tracer_impl.h"
#include "runtime/sensor_impl.h"
#include "support/child_process.h"
#include "support/network_guard.h"
#include "support/process_threads.h"
#include "support/route_file.h"
#include "support/sensor_options.h"

// Children forked from this threaded test start a sensor thread of their own.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

namespace vostrel {
namespace {

using namespace std::chrono_literals;

// Leaves the process `spare` descriptors while it lives: every free one below
// a low limit is held but those. With none spare the limit is 1, so that no
// descriptor the sensor closes can be reused either (and poll(2) still takes
// one descriptor).
class DescriptorHog {
 public:
  explicit DescriptorHog(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = spare == 0 ? 1 : 256;
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (; spare > 0 && !held_.empty(); --spare) {
      close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorHog() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorHog(const DescriptorHog&) = delete;
  DescriptorHog& operator=(const DescriptorHog&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// A forked child running body(stop): stop becomes readable (end of file) when
// the parent has seen what it waits for. The child exits with body's result.
class Child {
 public:
  explicit Child(const std::function<int(int stop)>& body) {
    int stop[2];
    if (pipe(stop) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(stop[1]);
      _exit(body(stop[0]));
    }
    close(stop[0]);
    stop_ = stop[1];
  }
  ~Child() {
    if (pid_ > 0 && !status_) kill(pid_, SIGKILL), waitpid(pid_, nullptr, 0);
    if (stop_ >= 0) close(stop_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Tells the child to stop and returns how it ended ("exit 0", ...); a child
  // that does not end in time is killed.
  std::string finish() {
    if (pid_ < 0) return "not started";
    close(stop_);
    stop_ = -1;
    int status = 0;
    if (!test::pollUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20s)) return "hung";
    status_ = status;
    return test::describeStatus(status);
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  std::optional<int> status_;
};

// Starts and finishes a span named name every 10 ms until the parent stops
// the child.
void traceUntilStopped(const opentracing::Tracer& tracer, const char* name, int stop) {
  for (pollfd ready{stop, POLLIN, 0}; poll(&ready, 1, 10) == 0;) tracer.StartSpan(name)->Finish();
}

std::shared_ptr<Logger> quietLogger() {
  auto logger = std::make_shared<Logger>();
  logger->setThreshold(LogLevel::off);
  return logger;
}

class DescriptorExhaustion : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef VOSTREL_UBSAN
    // Its vptr check makes a pipe to find out whether it may read an object:
    // with no descriptor left it takes every object for a bad one.
    GTEST_SKIP() << "UBSan needs descriptors of its own";
#endif
    if (!test::requirePrivateNetwork()) GTEST_SKIP();
  }
  sim::AgentSimulator simulator_;
};

// With too few descriptors for the event loop, creating a tracer fails (or
// succeeds) and returns: libevent ends the process when it cannot make its
// signal pipe, so that must never be reached. Nor may libevent's variables,
// which the host may have set for its own reasons: EVENT_PRECISE_TIMER adds
// a timerfd, before the signal pipe, to every base that reads them. Once
// descriptors are back a tracer traces.
TEST_F(DescriptorExhaustion, CreatingATracerReturnsWithAnyNumberOfDescriptorsLeft) {
  const uint16_t port = simulator_.port();
  struct Case {
    int spare;
    bool preciseTimer;
  };
  for (const Case c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{3, false}, Case{2, true},
                       Case{3, true}, Case{4, true}}) {
    SCOPED_TRACE(testing::Message() << c.spare << " descriptors free" << (c.preciseTimer ? ", precise timer" : ""));
    const std::string name = "after " + std::to_string(c.spare) + (c.preciseTimer ? " with precise timer" : "");
    Child child([&](int stop) {
      if (c.preciseTimer) setenv("EVENT_PRECISE_TIMER", "1", 1);
      TracerOptions options = test::shortDelayOptions(port);
      options.log_level = LogLevel::off;
      std::shared_ptr<opentracing::Tracer> tracer;
      {
        DescriptorHog hog(c.spare);
        try {
          tracer = createTracer(options);
        } catch (const std::exception&) {
        }
      }
      if (!tracer) tracer = createTracer(options);
      traceUntilStopped(*tracer, name.c_str(), stop);
      return 0;
    });
    const bool arrived = simulator_.waitForSpansNamed(name, 1, 10s);
    EXPECT_EQ(child.finish(), "exit 0");
    EXPECT_TRUE(arrived);
  }
}

// A sensor built while the routing table cannot be opened for want of a
// descriptor still finds an agent that only the default gateway leads to.
TEST_F(DescriptorExhaustion, GatewayIsFoundOnceDescriptorsAreBack) {
  const test::RouteFile route(std::string(test::RouteFile::header) + test::RouteFile::line("00000000", "0100007F"));
  TracerOptions options = test::shortDelayOptions(simulator_.port());
  options.agent_host = "127.0.0.3";  // nothing listens there: only the gateway 127.0.0.1 leads to the agent
  Child child([&](int stop) {
    std::shared_ptr<SensorImpl> sensor;
    {
      // Enough for the event loop, none for the routing table.
      DescriptorHog hog(3);
      try {
        sensor = std::make_shared<SensorImpl>(quietLogger(), options, route.path());
      } catch (const std::exception&) {
        return 2;  // the case to test needs a sensor built short of descriptors
      }
      std::this_thread::sleep_for(100ms);
    }
    traceUntilStopped(*std::make_shared<TracerImpl>(quietLogger(), sensor), "through the gateway", stop);
    return 0;
  });
  const bool arrived = simulator_.waitForSpansNamed("through the gateway", 1, 10s);
  EXPECT_EQ(child.finish(), "exit 0");
  EXPECT_TRUE(arrived);
}

// The search runs out of descriptors: with none left the name lookup and the
// probe's socket fail, with one left the probe connects and the announce can
// neither read /proc nor start ps. The sensor keeps retrying and announces
// once descriptors are back.
TEST_F(DescriptorExhaustion, SearchAndAnnounceRecoverOnceDescriptorsAreBack) {
  for (int spare : {0, 1}) {
    SCOPED_TRACE(testing::Message() << spare << " descriptors free");
    const std::string name = "after " + std::to_string(spare);
    TracerOptions options = test::shortDelayOptions(simulator_.port());
    options.agent_host = "localhost";
    options.connect_delay = 100000;
    const auto logger = quietLogger();
    Child child([&](int stop) {
      const auto tracer =
          std::make_shared<TracerImpl>(logger, std::make_shared<SensorImpl>(logger, options, "/nonexistent/route"));
      {
        DescriptorHog hog(spare);
        for (const auto end = std::chrono::steady_clock::now() + 400ms; std::chrono::steady_clock::now() < end;) {
          tracer->StartSpan("starved")->Finish();
          std::this_thread::sleep_for(5ms);
        }
      }
      traceUntilStopped(*tracer, name.c_str(), stop);
      return 0;
    });
    const bool arrived = simulator_.waitForSpansNamed(name, 1, 10s);
    EXPECT_EQ(child.finish(), "exit 0");
    EXPECT_TRUE(arrived);
  }
  EXPECT_TRUE(simulator_.violations().empty()) << simulator_.violations().front();
}

// A host out of descriptors reads why in the log, at error, whether the name
// lookup or the probe's socket is what fails: not an end of file from the
// agent, nor a bare "System error".
TEST_F(DescriptorExhaustion, SearchFailingForWantOfDescriptorsSaysSo) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    TracerOptions options = test::shortDelayOptions(simulator_.port());
    options.agent_host = host;
    options.connect_delay = 100000;
    Child child([&](int) {
      static std::mutex lock;
      static std::vector<std::pair<LogLevel, std::string>> lines;
      const auto logger = std::make_shared<Logger>();
      logger->setThreshold(LogLevel::debug);
      logger->setSink([](LogLevel level, int, opentracing::string_view message) {
        std::lock_guard<std::mutex> hold(lock);
        lines.emplace_back(level, std::string(message.data(), message.size()));
      });
      const auto named = [&] {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& [level, text] : lines) {
          if (level == LogLevel::error && text.find("Too many open files") != std::string::npos) return true;
        }
        return false;
      };
      auto sensor = std::make_shared<SensorImpl>(logger, options, "/nonexistent/route");
      {
        DescriptorHog hog(0);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!named() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
      }
      if (named()) return 0;
      std::lock_guard<std::mutex> hold(lock);
      for (const auto& [level, text] : lines) fprintf(stderr, "%d %s\n", static_cast<int>(level), text.c_str());
      return 2;
    });
    EXPECT_EQ(child.finish(), "exit 0") << "2: no error line names the cause";
  }
}

// Connected and posting when descriptors run out, the agent drops the
// connection: every reconnect fails at socket(), inside the request call
// itself. Posts resume once descriptors are back.
TEST_F(DescriptorExhaustion, PostsResumeAfterReconnectsFailedForWantOfDescriptors) {
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const TracerOptions options = test::shortDelayOptions(simulator_.port());
  Child child([&](int stop) {
    const auto logger = quietLogger();
    const auto tracer =
        std::make_shared<TracerImpl>(logger, std::make_shared<SensorImpl>(logger, options, "/nonexistent/route"));
    // Each phase ends with a byte from the parent.
    const auto traceUntilSignalled = [&](const char* name) {
      for (pollfd ready{toChild[0], POLLIN, 0}; poll(&ready, 1, 10) == 0;) tracer->StartSpan(name)->Finish();
      char byte;
      (void)!read(toChild[0], &byte, 1);
    };
    traceUntilSignalled("before");
    {
      DescriptorHog hog(0);
      (void)!write(toParent[1], "x", 1);
      traceUntilSignalled("starved");
    }
    traceUntilStopped(*tracer, "after", stop);
    return 0;
  });
  ASSERT_TRUE(simulator_.waitForSpansNamed("before", 1, 10s));
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  pollfd exhausted{toParent[0], POLLIN, 0};
  ASSERT_EQ(poll(&exhausted, 1, 10000), 1);
  // A post finds the connection gone; the reconnects after it fail.
  simulator_.setCloseWithoutAnswer(true);
  std::this_thread::sleep_for(300ms);
  simulator_.setCloseWithoutAnswer(false);
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  const bool arrived = simulator_.waitForSpansNamed("after", 1, 10s);
  EXPECT_EQ(child.finish(), "exit 0");
  EXPECT_TRUE(arrived);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

}  // namespace
}  // namespace vostrel
