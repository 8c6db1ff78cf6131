// A forked child releasing inherited sensors while another of its threads
// does the same. Its own executable, for it replaces operator new to hold a
// thread at a chosen allocation.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "runtime/sensor_impl.h"
#include "support/child_process.h"
#include "support/network_guard.h"
#include "support/sensor_options.h"

namespace {

// The next allocation of a thread that sets it waits until the test lets it go.
thread_local bool holdNextAllocation = false;
std::atomic<int> holdStage{0};  // 1: a thread waits in an allocation; 2: go on

}  // namespace

// Replacing the global operators: free() does pair with this malloc().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (holdNextAllocation) {
    holdNextAllocation = false;
    holdStage.store(1);
    while (holdStage.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace vostrel {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Logger> quietLogger() {
  auto logger = std::make_shared<Logger>();
  logger->setThreshold(LogLevel::error);
  return logger;
}

// A child whose other thread is releasing its first inherited sensor when
// it forks: the grandchild releases an inherited sensor of its own and exits.
TEST(ForkedSensorRelease, GrandchildForkedWhileAThreadAbandonsASensorReleasesItsOwn) {
  if (!test::requirePrivateNetwork()) GTEST_SKIP();
  // Nothing listens there: the sensors only try to connect.
  auto first = std::make_shared<SensorImpl>(quietLogger(), test::shortDelayOptions(9));
  auto second = std::make_shared<SensorImpl>(quietLogger(), test::shortDelayOptions(9));
  const auto status = test::runForked(
      [&] {
        std::thread releaser([&] {
          holdNextAllocation = true;
          first.reset();
        });
        while (holdStage.load() != 1) std::this_thread::sleep_for(1ms);
        const auto grandchild = test::runForked(
            [&] {
              second.reset();
              return 0;
            },
            5s);
        holdStage.store(2);
        releaser.join();
        return grandchild && *grandchild == 0 ? 0 : 1;
      },
      30s);
  ASSERT_TRUE(status) << "the child hung";
  EXPECT_EQ(test::describeStatus(*status), "exit 0") << "exit 1: the grandchild hung releasing its sensor";
}

}  // namespace
}  // namespace vostrel
