#include "runtime/shared_snapshot.h"

#include "runtime/fork_safety.h"

namespace vostrel {
namespace snapshot_detail {

uint64_t nextVersion() noexcept {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::mutex& valueLock() noexcept { return mutexHeldAcrossFork<struct SnapshotValueLock>(); }

namespace {
// Set up at load (see mutexHeldAcrossFork).
[[maybe_unused]] std::mutex& valueLockAtLoad = valueLock();
}  // namespace

}  // namespace snapshot_detail
}  // namespace vostrel
