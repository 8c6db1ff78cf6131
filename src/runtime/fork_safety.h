#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vostrel {

namespace fork_detail {
extern std::atomic<uint32_t> generation;
}  // namespace fork_detail

// How many forks lie between the calling process and the one that loaded the
// library (without memory for the fork handler at load, forks go uncounted).
// An object that records it when built can tell with one load that it was
// inherited through fork(), so that it waits for none of the threads the fork
// left behind.
inline uint32_t forkGeneration() noexcept { return fork_detail::generation.load(std::memory_order_relaxed); }

// A mutex, one per Tag, that the forking thread holds across fork(), so that
// a child never inherits it held by a thread the child does not have. Never
// destroyed: it is used during static destruction too. Its first use sets up
// the fork handlers, and a fork takes the mutexes set up later first: set up
// a mutex that is taken while another one is held before that other one.
// Make that first use when the library is loaded (a namespace-scope
// initializer in the file that owns the Tag): a fork while another thread is
// inside it leaves the child's copy of the static half made, and the child's
// first use waits for good.
template <class Tag>
std::mutex& mutexHeldAcrossFork() noexcept {
  static std::mutex* const mutex = [] {
    auto* created = new std::mutex;
    // Without memory for the handlers, forks are as unsafe as before.
    pthread_atfork([] { mutexHeldAcrossFork<Tag>().lock(); }, [] { mutexHeldAcrossFork<Tag>().unlock(); },
                   [] { mutexHeldAcrossFork<Tag>().unlock(); });
    return created;
  }();
  return *mutex;
}

}  // namespace vostrel
