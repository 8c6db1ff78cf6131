#include "runtime/fork_safety.h"

namespace vostrel {

namespace fork_detail {
std::atomic<uint32_t> generation{0};
}  // namespace fork_detail

namespace {
// At load, before any thread can race a fork with it (see mutexHeldAcrossFork).
[[maybe_unused]] const bool counting =
    pthread_atfork(nullptr, nullptr, [] { fork_detail::generation.fetch_add(1); }) == 0;
}  // namespace

}  // namespace vostrel
