// The sensor when the kernel refuses to watch one of its sockets: epoll_ctl
// adding it fails with ENOMEM (a memory cgroup at its limit) or ENOSPC (the
// user's max_user_watches). This executable replaces epoll_ctl for the
// sensor's thread; a request whose socket could not be watched must still
// end, as timed out, so that spans reach the agent once the kernel
// watches sockets again.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <tuple>

#include "agent_simulator/agent_simulator.h"
#include "plugin/tracer_factory.h"
#include "runtime/sensor_impl.h"
#include "support/network_guard.h"
#include "support/process_threads.h"
#include "support/sensor_options.h"
#include "support/stderr_capture.h"

namespace {

// Adds made on the sensor's thread, counted from 1; those from firstRefused
// on fail until `refused` reaches toRefuse.
std::atomic<int> sensorAdds{0};
std::atomic<int> firstRefused{0};
std::atomic<int> toRefuse{0};
std::atomic<int> refused{0};
std::atomic<int> errorToGive{ENOMEM};
// The CPU clock of the sensor's thread, taken at its first add.
std::atomic<bool> sensorClockKnown{false};
clockid_t sensorClock;

bool onSensorThread() noexcept {
  char name[16] = {};
  return pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
         std::strcmp(name, vostrel::SensorImpl::threadName) == 0;
}

}  // namespace

// Exported, so that libevent's calls resolve to it.
extern "C" __attribute__((visibility("default"))) int epoll_ctl(int epoll, int operation, int descriptor,
                                                                epoll_event* event) {
  using Real = int (*)(int, int, int, epoll_event*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "epoll_ctl"));
  if (operation == EPOLL_CTL_ADD && onSensorThread()) {
    if (!sensorClockKnown.load() && pthread_getcpuclockid(pthread_self(), &sensorClock) == 0) {
      sensorClockKnown.store(true);
    }
    if (sensorAdds.fetch_add(1) + 1 >= firstRefused.load() && refused.fetch_add(1) < toRefuse.load()) {
      errno = errorToGive.load();
      return -1;
    }
  }
  return real(epoll, operation, descriptor, event);
}

namespace vostrel {
namespace {

using namespace std::chrono_literals;

struct Refusal {
  const char* name;
  int first;
  int count;
  int error;
  // What the log says at the error level, if anything.
  const char* line;
};

template <class Param>
class RefusingTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (!test::requirePrivateNetwork()) GTEST_SKIP();
  }
  void TearDown() override { toRefuse.store(0); }
  sim::AgentSimulator simulator_;
};

using RefusedWatchTest = RefusingTest<Refusal>;

// Adds fail from the first one (the probe's connection) or from a later one
// (an answer the sensor waits for, after its request went out): each request
// that was not watched ends at the time-out and the search goes on, so spans
// queued meanwhile arrive. The log says what happened: a probe that could
// not watch its new socket says why, as one that could not make it does.
TEST_P(RefusedWatchTest, SpansArriveOnceTheKernelWatchesAgain) {
  sensorAdds.store(0);
  refused.store(0);
  firstRefused.store(GetParam().first);
  toRefuse.store(GetParam().count);
  errorToGive.store(GetParam().error);
  TracerOptions options = test::shortDelayOptions(simulator_.port());
  options.http_timeout = 200000;
  options.log_level = LogLevel::error;
  test::StderrCapture log;
  auto tracer = createTracer(options);
  for (int i = 0; i < 5; ++i) tracer->StartSpan("while refused")->Finish();
  EXPECT_TRUE(simulator_.waitForSpansNamed("while refused", 5, 20s))
      << sensorAdds.load() << " adds on the sensor thread, " << std::min(refused.load(), GetParam().count)
      << " refused";
  EXPECT_GE(refused.load(), GetParam().count) << "the sensor stopped before every refusal was used";
  EXPECT_EQ(simulator_.violations().size(), 0u);
  tracer.reset();
  if (GetParam().line != nullptr) {
    EXPECT_NE(log.text().find(GetParam().line), std::string::npos) << log.text();
  }
}

INSTANTIATE_TEST_SUITE_P(, RefusedWatchTest,
                         ::testing::Values(Refusal{"FirstOutOfMemory", 1, 1, ENOMEM, nullptr},
                                           Refusal{"FirstThreeOverTheWatchLimit", 1, 3, ENOSPC,
                                                   "Error: lookup request for 127.0.0.1 failed: No space left on device"},
                                           Refusal{"SecondAndThirdOutOfMemory", 2, 2, ENOMEM, "request timed out"},
                                           Refusal{"SecondToFourthOverTheWatchLimit", 2, 3, ENOSPC, "request timed out"}),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

std::chrono::milliseconds cpuTime(clockid_t clock) {
  timespec used{};
  clock_gettime(clock, &used);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(used.tv_sec) +
                                                               std::chrono::nanoseconds(used.tv_nsec));
}

using RefusedAddPositionTest = RefusingTest<std::tuple<int, int>>;

// The sensor's adds come in a fixed order (the connect, the wait for the
// answer to the probe, the announce, the readiness check and each post, the
// watch on an idle connection): refusing each in turn, alone or with the two
// after it, meets every step. Spans finished once the kernel watches again
// arrive, and the loop thread idles while it waits.
TEST_P(RefusedAddPositionTest, SpansFinishedAfterTheRefusalsArrive) {
  const int first = std::get<0>(GetParam());
  const int count = std::get<1>(GetParam());
  sensorAdds.store(0);
  refused.store(0);
  sensorClockKnown.store(false);
  firstRefused.store(first);
  toRefuse.store(count);
  errorToGive.store(ENOSPC);
  TracerOptions options = test::shortDelayOptions(simulator_.port());
  options.http_timeout = 200000;
  options.log_level = LogLevel::off;
  auto tracer = createTracer(options);
  ASSERT_TRUE(test::pollUntil([] { return sensorClockKnown.load(); }, 10s));
  const long long before = cpuTime(sensorClock).count();
  const auto start = std::chrono::steady_clock::now();
  // Posts go on while refused, each one add further.
  while (refused.load() < count && std::chrono::steady_clock::now() - start < 15s) {
    tracer->StartSpan("while refused")->Finish();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(refused.load(), count) << "the sensor made only " << sensorAdds.load() << " adds";
  for (int i = 0; i < 5; ++i) tracer->StartSpan("watched again")->Finish();
  EXPECT_TRUE(simulator_.waitForSpansNamed("watched again", 5, 10s)) << sensorAdds.load() << " adds";
  const long long used = cpuTime(sensorClock).count() - before;
  const long long wall =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Woken again and again by a socket it cannot watch, it would use about all
  // of the time it waits for the watchdog.
  EXPECT_LT(used, 100 + wall / 2) << "ms of CPU time in " << wall << " ms: the loop thread is busy";
  EXPECT_EQ(simulator_.violations().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, RefusedAddPositionTest, ::testing::Combine(::testing::Range(1, 16), ::testing::Values(1, 3)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
                           return "From" + std::to_string(std::get<0>(info.param)) + "Refused" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace vostrel
