#include "reporting/span_queue.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "runtime/fork_safety.h"

namespace vostrel {

namespace {

int32_t slotCount(int64_t max_buffered_spans) {
  // A negative count is what std::vector::reserve itself would refuse.
  if (max_buffered_spans < 0) throw std::length_error("vector::reserve");
  if (max_buffered_spans == 0 || max_buffered_spans >= std::numeric_limits<int32_t>::max()) {
    throw std::length_error("max_buffered_spans out of range: " + std::to_string(max_buffered_spans));
  }
  return static_cast<int32_t>(max_buffered_spans + 1);
}

void fillEmpty(std::vector<ByteBuffer>& slots, int32_t count) {
  slots.reserve(static_cast<std::size_t>(count));
  for (int32_t i = 0; i < count; ++i) slots.emplace_back(nullptr);
}

}  // namespace

SpanQueue::SpanQueue(int64_t max_buffered_spans)
    : capacity_(slotCount(max_buffered_spans)), forkGeneration_(forkGeneration()) {
  fillEmpty(slots_, capacity_);
  fillEmpty(taken_, capacity_);
}

bool SpanQueue::push(ByteBuffer& buffer) noexcept {
  // An empty handle would claim a position that is never filled, and the
  // consumer would wait at it for good.
  if (!buffer || forkGeneration() != forkGeneration_) return false;
  const uint64_t capacity = static_cast<uint64_t>(capacity_);
  uint64_t w;
  do {
    // Read position first: then w >= r, and a stale r only makes the queue
    // look fuller than it is.
    const uint64_t r = readIndex_.load(std::memory_order_acquire);
    w = writeIndex_.load(std::memory_order_acquire);
    if (w - r >= capacity - 1) return false;
  } while (!writeIndex_.compare_exchange_weak(w, w + 1));
  // The position is ours, and so is its slot, empty: the span one lap before
  // it was taken before the read position passed it. Claiming before filling
  // means that no producer waits for another one that was preempted, or is
  // in a signal handler, between the two steps; the consumer stops at a
  // claimed slot that is still empty instead.
  (void)slots_[w % capacity].tryMoveFrom(buffer);
  return true;
}

int32_t SpanQueue::size() const noexcept {
  const uint64_t r = readIndex_.load(std::memory_order_acquire);
  const uint64_t w = writeIndex_.load(std::memory_order_acquire);
  // The consumer and producers may both move on between the two reads.
  const uint64_t most = static_cast<uint64_t>(capacity_) - 1;
  return static_cast<int32_t>(w - r < most ? w - r : most);
}

SpanQueue::Batch SpanQueue::take() noexcept {
  const uint64_t r = readIndex_.load(std::memory_order_relaxed);
  const uint64_t w = writeIndex_.load(std::memory_order_acquire);
  const uint64_t capacity = static_cast<uint64_t>(capacity_);
  // Up to the first position whose producer has claimed it but not filled
  // it yet: that span and the ones after it wait for the next call.
  const std::size_t first = static_cast<std::size_t>(r % capacity);
  std::size_t last = first;
  uint64_t end = r;
  for (; end != w && slots_[last]; ++end) {
    taken_[last] = std::move(slots_[last]);
    if (++last == slots_.size()) last = 0;
  }
  if (end == r) return {nullptr, nullptr, nullptr, nullptr, r};
  ByteBuffer* const base = taken_.data();
  Batch batch{base + first, base + last, nullptr, nullptr, end};
  if (first >= last) {
    batch = {base + first, base + taken_.size(), last == 0 ? nullptr : base, last == 0 ? nullptr : base + last, end};
  }
  // The taken slots are empty: producers may fill them while the visitor
  // still works on the batch (copying a full queue takes a while).
  readIndex_.store(end);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return batch;
}

void SpanQueue::release(const Batch& batch) noexcept {
  for (ByteBuffer* b = batch.begin1; b != batch.end1; ++b) b->reset();
  for (ByteBuffer* b = batch.begin2; b != batch.end2; ++b) b->reset();
}

}  // namespace vostrel
