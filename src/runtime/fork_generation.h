#pragma once

#include <atomic>
#include <cstdint>

namespace vostrel {

namespace fork_detail {
extern std::atomic<uint32_t> generation;
}  // namespace fork_detail

// Starts counting forks, once per process. Call it before relying on
// forkGeneration(), for instance in the constructor of the object that
// records it. Without memory for the fork handler forks go uncounted.
void countForks() noexcept;

// How many forks lie between the calling process and the one that started
// counting. An object that records it when built can tell with one load that
// it was inherited through fork(), so that it waits for none of the threads
// the fork left behind.
inline uint32_t forkGeneration() noexcept { return fork_detail::generation.load(std::memory_order_relaxed); }

}  // namespace vostrel
