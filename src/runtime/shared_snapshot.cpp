#include "runtime/shared_snapshot.h"

#include <pthread.h>

namespace vostrel {
namespace snapshot_detail {

uint64_t nextVersion() noexcept {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::mutex& valueLock() noexcept {
  // Never destroyed: snapshots are read during static destruction too.
  static std::mutex* const lock = [] {
    auto* created = new std::mutex;
    // Without the handlers (out of memory) a fork is as safe as before.
    pthread_atfork([] { valueLock().lock(); }, [] { valueLock().unlock(); }, [] { valueLock().unlock(); });
    return created;
  }();
  return *lock;
}

}  // namespace snapshot_detail
}  // namespace vostrel
