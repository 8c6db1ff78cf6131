#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vostrel {

// The system clock's time at a steady clock's time, through the difference
// of the two clocks read side by side, which is read afresh once
// refreshInterval of steady time has passed. A span's start then reads one
// clock instead of two (a read costs about as much as writing a tag), and
// its start time differs from a read of the system clock only by the
// clocks' drift since (well under a microsecond), or by a step of the system
// clock within that interval. Any thread; one instance is shared by all.
template <class Steady, class System>
class BasicClockOffset {
 public:
  static constexpr std::chrono::nanoseconds refreshInterval = std::chrono::milliseconds(1);
  // Clock reads take well under a microsecond; a pair that took longer (the
  // thread was preempted between them, say) serves its own call only: kept,
  // it would shift the start of every span of the next interval.
  static constexpr std::chrono::nanoseconds slowReads = std::chrono::microseconds(50);

  constexpr BasicClockOffset() noexcept = default;

  typename System::time_point systemTimeAt(typename Steady::time_point steady) noexcept {
    const uint64_t steadyNs = nanoseconds(steady);
    // An offset read after a due time it was stored before is at least as
    // new; one read with an earlier due time was still fresh enough.
    const uint64_t offset =
        steadyNs < due_.load(std::memory_order_acquire) ? offset_.load(std::memory_order_relaxed) : readOffset();
    // Modulo 2^64, as the offset is: whatever the clocks' values, a time
    // read with the offset comes back.
    const std::chrono::nanoseconds system(static_cast<int64_t>(steadyNs + offset));
    return typename System::time_point(std::chrono::duration_cast<typename System::duration>(system));
  }

 private:
  [[gnu::noinline]] uint64_t readOffset() noexcept {
    const uint64_t before = nanoseconds(Steady::now());
    const uint64_t system = nanoseconds(System::now());
    const uint64_t after = nanoseconds(Steady::now());
    const uint64_t offset = system - (before + (after - before) / 2);
    if (after - before <= static_cast<uint64_t>(slowReads.count())) {
      offset_.store(offset, std::memory_order_relaxed);
      due_.store(after + refreshInterval.count(), std::memory_order_release);
    }
    return offset;
  }

  // A steady clock's times are not negative.
  template <class TimePoint>
  static uint64_t nanoseconds(TimePoint time) noexcept {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
  }

  // Read on every span by every host thread, written about once a
  // millisecond: a line of its own.
  alignas(64) std::atomic<uint64_t> offset_{0};
  std::atomic<uint64_t> due_{0};
};

using ClockOffset = BasicClockOffset<std::chrono::steady_clock, std::chrono::system_clock>;

}  // namespace vostrel
