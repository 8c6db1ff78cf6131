// Tracer creation on the process's sensor: failures reach the host as error
// codes and leave no sensor behind, concurrent creation builds one sensor.

#include <dlfcn.h>
#include <event2/event.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <opentracing/tracer_factory.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "plugin/tracer_factory.h"
#include "support/child_process.h"
#include "support/descriptors.h"
#include "support/network_guard.h"
#include "support/process_threads.h"

namespace {
std::atomic<bool> failEventBase{false};
}  // namespace

// Interposed for this executable: fails while the flag is set.
extern "C" event_base* event_base_new_with_config(const event_config* config) {
  if (failEventBase.load()) return nullptr;
  using Real = event_base* (*)(const event_config*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "event_base_new_with_config"));
  return real(config);
}

namespace vostrel {
namespace {

using test::threadCount;
using test::threadCountSettlesAt;

// A base that cannot be made gives EIO with the runtime's message and no
// sensor; the next call tries again and succeeds.
TEST(CreateTracerTest, ReportsEventBaseFailureAndRetriesNextTime) {
  if (!test::requirePrivateNetwork()) return;
  const int base = test::baselineThreadCount();
  TracerFactory factory;
  std::string message = "previous";
  failEventBase = true;
  auto failed = factory.MakeTracer("{\"log_level\":\"off\"}", message);
  failEventBase = false;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::error_code(EIO, std::generic_category()));
  EXPECT_EQ(message, "event_base_new failed");
  EXPECT_EQ(threadCount(), base);

  auto tracer = factory.MakeTracer("{\"log_level\":\"off\"}", message);
  ASSERT_TRUE(tracer);
  EXPECT_EQ(threadCount(), base + 1);
  tracer->reset();
  EXPECT_TRUE(threadCountSettlesAt(base)) << "sensor thread not joined";
}

// Run as an unprivileged user whose process limit is reached, the sensor's
// thread cannot start: the host gets an error code and a message that names
// the thread, and nothing built before the thread (event base, timers,
// wakeup descriptor) is left behind. Once threads can start again the next
// tracer gets a running sensor.
TEST(CreateTracerTest, ReportsThreadStartFailureAndRetriesNextTime) {
  if (!test::requirePrivateNetwork()) return;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user with a process limit";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The limit is not enforced for root.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      _exit(10);
    }
    prctl(PR_SET_DUMPABLE, 1);  // keeps /proc/self readable for the thread count
    const int threads = test::baselineThreadCount();
    rlimit processes{};
    getrlimit(RLIMIT_NPROC, &processes);
    const rlim_t allowed = processes.rlim_cur;
    processes.rlim_cur = 0;
    if (setrlimit(RLIMIT_NPROC, &processes) != 0) _exit(11);
    const std::set<int> descriptors = test::openDescriptors();
    TracerFactory factory;
    std::string message;
    if (factory.MakeTracer("{\"log_level\":\"off\"}", message)) _exit(2);
    if (message != "failed to start the sensor thread: Resource temporarily unavailable") _exit(3);
    if (test::openDescriptors() != descriptors) _exit(4);
    if (threadCount() != threads) _exit(5);
    processes.rlim_cur = allowed;
    if (setrlimit(RLIMIT_NPROC, &processes) != 0) _exit(12);
    auto tracer = factory.MakeTracer("{\"log_level\":\"off\"}", message);
    if (!tracer) _exit(6);
    if (threadCount() != threads + 1) _exit(7);
    _exit(0);
  }
  int status = 0;
  const bool ended = test::pollUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(20));
  if (!ended) kill(child, SIGKILL), waitpid(child, &status, 0);
  EXPECT_EQ(test::describeStatus(status), "exit 0")
      << "2: no error, 3: not the thread's message, 4: descriptors left behind, 5: a thread left behind, 6: no tracer "
         "afterwards, 7: no sensor thread afterwards; 1x: setup";
}

// A configuration error is reported before any sensor is built.
TEST(CreateTracerTest, BadConfigurationBuildsNoSensor) {
  if (!test::requirePrivateNetwork()) return;
  const int base = test::baselineThreadCount();
  std::string message;
  auto tracer = TracerFactory().MakeTracer("{\"bogus\":1}", message);
  ASSERT_FALSE(tracer);
  EXPECT_EQ(tracer.error(), opentracing::configuration_parse_error);
  EXPECT_EQ(message, "Unrecognized field: bogus");
  EXPECT_EQ(threadCount(), base);
}

// A buffer cap from the environment that the span queue cannot hold is an
// invalid variable like any other: logged and ignored, not a failed tracer.
TEST(CreateTracerTest, OversizedEnvironmentCapKeepsTheConfiguredOne) {
  if (!test::requirePrivateNetwork()) return;
  setenv("VOSTREL_MAX_BUFFERED_SPANS", "2147483647", 1);
  std::string message;
  auto tracer = TracerFactory().MakeTracer("{\"log_level\":\"off\"}", message);
  unsetenv("VOSTREL_MAX_BUFFERED_SPANS");
  EXPECT_TRUE(tracer) << message;
}

// Tracers made at the same moment on several threads share one new sensor.
TEST(CreateTracerTest, ConcurrentCreationBuildsOneSensor) {
  if (!test::requirePrivateNetwork()) return;
  const int base = test::baselineThreadCount();
  constexpr int makers = 4;
  std::vector<std::shared_ptr<opentracing::Tracer>> tracers(makers);
  std::atomic<int> waiting{makers};
  std::vector<std::thread> threads;
  for (int i = 0; i < makers; ++i) {
    threads.emplace_back([&, i] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      TracerOptions options;
      options.log_level = LogLevel::off;
      tracers[i] = createTracer(options);
    });
  }
  for (auto& thread : threads) thread.join();
  // The kernel lists a joined maker until it has finished leaving.
  EXPECT_TRUE(threadCountSettlesAt(base + 1)) << threadCount() << " threads, " << base << " before";
  tracers.clear();
  EXPECT_TRUE(threadCountSettlesAt(base)) << "sensor thread not joined";
}

}  // namespace
}  // namespace vostrel
