#include "runtime/event_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vostrel {
namespace {

using Clock = std::chrono::steady_clock;

template <class F>
std::string thrownMessage(F&& operation) {
  try {
    operation();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// Counts its ticks and breaks the loop at the given count.
struct Ticker {
  EventBase* base;
  int stopAt;
  int ticks = 0;
  void onTick() noexcept {
    if (++ticks == stopAt) base->loopBreak();
  }
};

TEST(ToTimevalTest, SplitsMicrosecondsIntoSecondsAndRemainder) {
  // Durations convert by unsigned division and remainder by one million.
  struct Case {
    uint64_t micros;
    time_t seconds;
    suseconds_t remainder;
  };
  const std::vector<Case> cases = {
      {2500000, 2, 500000}, {5000, 0, 5000}, {0, 0, 0}, {1000000, 1, 0}, {10000000, 10, 0}, {999999, 0, 999999}};
  for (const Case& c : cases) {
    const timeval value = toTimeval(c.micros);
    EXPECT_EQ(value.tv_sec, c.seconds) << c.micros;
    EXPECT_EQ(value.tv_usec, c.remainder) << c.micros;
  }
}

TEST(TimerTest, RepeatsUntilLoopBreakThenDispatchReturnsNormally) {
  // A repeating timer keeps the loop alive and fires again and again; dispatch
  // returns without error once a callback breaks the loop.
  EventBase base;
  Ticker ticker{&base, 5};
  Timer timer(base, 5000, memberCallback<&Ticker::onTick>, &ticker);
  EXPECT_NO_THROW(base.dispatch());
  EXPECT_EQ(ticker.ticks, 5);
  EXPECT_EQ(timer.period(), 5000u);
}

TEST(TimerTest, ResetPostponesNextExpiryByFullPeriod) {
  // After reset the timer waits a whole period again, measured from the reset.
  EventBase base;
  struct State {
    EventBase* base;
    Timer* slow = nullptr;
    int resets = 0;
    Clock::time_point lastReset;
    std::vector<Clock::duration> sinceReset;
    void onFast() noexcept {
      if (resets < 6) {
        // libevent measures the period from its cached loop time, which
        // trails the clock by as long as the loop took to get here (several
        // milliseconds on a loaded machine): bring it up to now first.
        event_base_update_cache_time(base->get());
        lastReset = Clock::now();
        slow->reset();
        ++resets;
      }
    }
    void onSlow() noexcept {
      sinceReset.push_back(Clock::now() - lastReset);
      if (resets == 6) base->loopBreak();
    }
  } state{&base, nullptr, 0, Clock::now(), {}};
  Timer slow(base, 30000, memberCallback<&State::onSlow>, &state);
  state.slow = &slow;
  Timer fast(base, 10000, memberCallback<&State::onFast>, &state);
  base.dispatch();
  ASSERT_EQ(state.resets, 6);
  ASSERT_FALSE(state.sinceReset.empty());
  // libevent may read the coarse monotonic clock, which trails ours by up to
  // a kernel tick or two; a timer that ignored the reset would come at most
  // 10 ms after one.
  for (Clock::duration elapsed : state.sinceReset) {
    EXPECT_GE(elapsed, std::chrono::milliseconds(25));
  }
}

TEST(TimerTest, DestroyedFromAnotherCallbackNeverFiresAgain) {
  // Freeing a timer inside another callback of the same loop stops it at once.
  EventBase base;
  struct State {
    EventBase* base;
    std::unique_ptr<Timer> victim;
    int victimTicks = 0;
    int ticksAtDestruction = -1;
    int killerTicks = 0;
    void onVictim() noexcept { ++victimTicks; }
    void onKiller() noexcept {
      ++killerTicks;
      if (killerTicks == 1) {
        victim.reset();
        ticksAtDestruction = victimTicks;
      }
      if (killerTicks == 4) base->loopBreak();
    }
  } state{&base, nullptr};
  state.victim = std::make_unique<Timer>(base, 2000, memberCallback<&State::onVictim>, &state);
  Timer killer(base, 15000, memberCallback<&State::onKiller>, &state);
  base.dispatch();
  EXPECT_GT(state.ticksAtDestruction, 0);
  EXPECT_EQ(state.victimTicks, state.ticksAtDestruction);
}

// What a one-shot callback was called with. When restart is set, the first
// call starts that timer again.
struct OneShotCalls {
  int calls = 0;
  evutil_socket_t fd = 0;
  short kinds = 0;
  OneShotTimer* restart = nullptr;
};

void recordOneShotCall(evutil_socket_t fd, short kinds, void* arg) {
  auto* seen = static_cast<OneShotCalls*>(arg);
  seen->fd = fd;
  seen->kinds = kinds;
  if (++seen->calls == 1 && seen->restart != nullptr) seen->restart->start(1000);
}

// Runs the loop for the given number of 5 ms ticks.
void runFor(EventBase& base, int ticks) {
  Ticker ticker{&base, ticks};
  Timer timer(base, 5000, memberCallback<&Ticker::onTick>, &ticker);
  base.dispatch();
}

TEST(OnTimeoutTest, CallsOnceWithTimeoutKindAndArgument) {
  // A one-shot call runs exactly once, with no descriptor and EV_TIMEOUT.
  EventBase base;
  OneShotCalls seen;
  onTimeout(base, 3000, recordOneShotCall, &seen);
  runFor(base, 10);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.fd, -1);
  EXPECT_EQ(seen.kinds, EV_TIMEOUT);
}

TEST(OnTimeoutTest, MemberTrampolineCallsTheObject) {
  // eventCallback turns a member without arguments into a libevent callback.
  EventBase base;
  Ticker ticker{&base, 1};
  onTimeout(base, 1000, eventCallback<&Ticker::onTick>, &ticker);
  EXPECT_NO_THROW(base.dispatch());
  EXPECT_EQ(ticker.ticks, 1);
}

// Each start calls once, with no descriptor and EV_TIMEOUT, and the timer
// can be started again from its own call; a destroyed timer never calls.
TEST(OneShotTimerTest, CallsOncePerStartAndNeverOnceDestroyed) {
  EventBase base;
  OneShotCalls seen;
  OneShotTimer timer(base, recordOneShotCall, &seen);
  seen.restart = &timer;
  timer.start(1000);
  timer.start(2000);  // replaces the pending call
  OneShotCalls doomedSeen;
  auto doomed = std::make_unique<OneShotTimer>(base, recordOneShotCall, &doomedSeen);
  doomed->start(1000);
  doomed.reset();
  runFor(base, 6);
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.fd, -1);
  EXPECT_EQ(seen.kinds, EV_TIMEOUT);
  EXPECT_EQ(doomedSeen.calls, 0);
}

TEST(EventBaseTest, DispatchWithNothingToWaitForIsAFailure) {
  // A loop that runs dry instead of being broken reports libevent's result.
  EventBase base;
  EXPECT_EQ(thrownMessage([&] { base.dispatch(); }), "event_base_dispatch faild with rcode = 1");
}

TEST(EventBaseTest, MovedFromHolderFailsEveryOperationWithItsText) {
  // Moving transfers the base; operations on the emptied holder fail cleanly
  // with their own messages instead of reaching libevent with no base.
  EventBase source;
  event_base* raw = source.get();
  EventBase target(std::move(source));
  EXPECT_EQ(target.get(), raw);
  EXPECT_EQ(source.get(), nullptr);
  EXPECT_EQ(thrownMessage([&] { source.loopBreak(); }), "event_base_loopbreak failed");
  EXPECT_EQ(thrownMessage([&] { source.dispatch(); }), "event_base_dispatch faild with rcode = -1");
  EXPECT_EQ(thrownMessage([&] { onTimeout(source, 1000, [](evutil_socket_t, short, void*) {}, nullptr); }),
            "onTimeout failed");
  EXPECT_EQ(thrownMessage([&] { Timer timer(source, 1000, [](void*) {}, nullptr); }), "evtimer_new failed");

  EventBase other;
  other = std::move(target);
  EXPECT_EQ(other.get(), raw);
  EXPECT_FALSE(target);
}

}  // namespace
}  // namespace vostrel
