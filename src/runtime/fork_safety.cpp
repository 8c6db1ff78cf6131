#include "runtime/fork_safety.h"

namespace vostrel {

namespace fork_detail {
std::atomic<uint32_t> generation{0};
}  // namespace fork_detail

void countForks() noexcept {
  static const bool counting = [] {
    return pthread_atfork(nullptr, nullptr, [] { fork_detail::generation.fetch_add(1); }) == 0;
  }();
  (void)counting;
}

}  // namespace vostrel
