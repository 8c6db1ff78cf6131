#pragma once

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <new>

#include "runtime/thread_local_slot.h"

namespace vostrel {

// Memory for the objects of class T, with one freed block kept per thread
// for the next object the thread makes. A request makes and frees a span and
// an extracted context; the allocator's own per-thread cache costs about a
// hundred instructions more per object. A block freed on a thread whose block
// is taken, or on a thread that has made no T, goes back to the allocator,
// whichever thread made it; a thread's kept block is freed when the thread
// exits (the main thread's is kept to the end of the process).
// AddressSanitizer still reports a use of a kept block, as a use after
// poisoning.
//
// For T's class-specific operator new and operator delete.
template <class T>
class BlockCache {
 public:
  static void* allocate(std::size_t size) {
    if (size == sizeof(T)) {
      if (Slot* const slot = threadLocalSlot<BlockCache, Slot>(); slot != nullptr && slot->block != nullptr) {
        void* const block = slot->block;
        slot->block = nullptr;
        ASAN_UNPOISON_MEMORY_REGION(block, size);
        return block;
      }
    }
    return ::operator new(size);
  }

  static void release(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    if (size == sizeof(T)) {
      // A thread that only frees (spans made elsewhere) would keep a block
      // it never uses.
      if (Slot* const slot = existingThreadLocalSlot<BlockCache, Slot>(); slot != nullptr && slot->block == nullptr) {
        ASAN_POISON_MEMORY_REGION(block, size);
        slot->block = block;
        return;
      }
    }
    ::operator delete(block);
  }

 private:
  struct Slot {
    void* block = nullptr;
    ~Slot() {
      if (block == nullptr) return;
      ASAN_UNPOISON_MEMORY_REGION(block, sizeof(T));
      ::operator delete(block);
    }
  };
};

}  // namespace vostrel
