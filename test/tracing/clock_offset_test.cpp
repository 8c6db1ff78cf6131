#include "tracing/clock_offset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace vostrel {
namespace {

using std::chrono::nanoseconds;

// Clocks the test sets: the steady clock advances by readCost at each read
// of either clock, and the system clock is systemAhead ahead of it.
struct TestClock {
  static inline int64_t steady = 0;
  static inline int64_t systemAhead = 0;
  static inline int64_t readCost = 0;
  static inline int reads = 0;

  static int64_t read(int64_t ahead) {
    ++reads;
    const int64_t value = steady + ahead;
    steady += readCost;
    return value;
  }
};

template <bool system>
struct FakeClock {
  using rep = int64_t;
  using period = std::nano;
  using duration = nanoseconds;
  using time_point = std::chrono::time_point<FakeClock, duration>;
  static constexpr bool is_steady = !system;
  static time_point now() { return time_point(duration(TestClock::read(system ? TestClock::systemAhead : 0))); }
};

using SteadyClock = FakeClock<false>;
using SystemClock = FakeClock<true>;
using Offset = BasicClockOffset<SteadyClock, SystemClock>;

class ClockOffsetTest : public testing::Test {
 protected:
  void SetUp() override {
    TestClock::steady = 1000000000;
    TestClock::systemAhead = 5000;
    TestClock::readCost = 10;
  }

  // The system time for the steady clock's time now, and the clock reads it took.
  std::pair<int64_t, int> systemNow() {
    const int readsBefore = TestClock::reads;
    const SteadyClock::time_point steady{nanoseconds(TestClock::steady)};
    const int64_t system = offset_.systemTimeAt(steady).time_since_epoch().count();
    return {system - steady.time_since_epoch().count(), TestClock::reads - readsBefore};
  }

  Offset offset_;
};

// The clocks are read on the first call and once an interval has passed;
// in between the system time follows the steady clock, with the offset of
// the last reads, so a step of the system clock shows from the next reads on.
TEST_F(ClockOffsetTest, ReadsTheClocksOncePerInterval) {
  TestClock::readCost = 0;
  EXPECT_EQ(systemNow(), std::make_pair(int64_t{5000}, 3));
  TestClock::steady += 400000;
  TestClock::systemAhead = 9000;
  EXPECT_EQ(systemNow(), std::make_pair(int64_t{5000}, 0));
  TestClock::steady += Offset::refreshInterval.count() - 400000 - 1;
  EXPECT_EQ(systemNow(), std::make_pair(int64_t{5000}, 0));
  TestClock::steady += 1;
  EXPECT_EQ(systemNow(), std::make_pair(int64_t{9000}, 3));
  EXPECT_EQ(systemNow(), std::make_pair(int64_t{9000}, 0));
}

// The system read is taken as made midway between the steady reads around
// it. A pair of reads that took longer than slowReads serves its own call
// only; the next call reads again.
TEST_F(ClockOffsetTest, KeepsNoOffsetFromSlowReads) {
  TestClock::readCost = Offset::slowReads.count() / 2 + 1;
  EXPECT_EQ(systemNow(), std::make_pair(int64_t{5000}, 3));
  TestClock::readCost = Offset::slowReads.count() / 2;
  EXPECT_EQ(systemNow(), std::make_pair(int64_t{5000}, 3));
  EXPECT_EQ(systemNow(), std::make_pair(int64_t{5000}, 0));
}

// Whatever the clocks' values, a time read with the offset comes back whole.
TEST_F(ClockOffsetTest, KeepsTimesFarApart) {
  TestClock::readCost = 0;
  for (const int64_t ahead : {int64_t{0}, int64_t{-1000000000}, INT64_MAX - TestClock::steady, INT64_MIN + 1}) {
    Offset offset;
    TestClock::systemAhead = ahead;
    const SteadyClock::time_point steady{nanoseconds(TestClock::steady)};
    EXPECT_EQ(offset.systemTimeAt(steady).time_since_epoch().count(), TestClock::steady + ahead) << ahead;
  }
}

// The real clocks: a start time lies between system clock reads around it.
TEST(ClockOffset, FollowsTheSystemClock) {
  ClockOffset offset;
  for (int i = 0; i < 1000; ++i) {
    const auto before = std::chrono::system_clock::now();
    const auto system = offset.systemTimeAt(std::chrono::steady_clock::now());
    const auto after = std::chrono::system_clock::now();
    EXPECT_GE(system, before - std::chrono::microseconds(100));
    EXPECT_LE(system, after + std::chrono::microseconds(100));
  }
}

}  // namespace
}  // namespace vostrel
