#include "runtime/block_cache.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

namespace vostrel {
namespace {

struct Object {
  char bytes[200];
};

using Cache = BlockCache<Object>;

// A thread gets back the block it freed last, and no other thread does; a
// thread that exits with a kept block frees it (the leak check of the
// AddressSanitizer build watches that).
TEST(BlockCache, KeepsAThreadsFreedBlockForThatThread) {
  void* const kept = Cache::allocate(sizeof(Object));
  Cache::release(kept, sizeof(Object));
  void* other = nullptr;
  std::thread([&] {
    other = Cache::allocate(sizeof(Object));
    Cache::release(other, sizeof(Object));
  }).join();
  EXPECT_NE(other, kept);
  void* const again = Cache::allocate(sizeof(Object));
  EXPECT_EQ(again, kept);
  // Two freed at once: the second goes back to the allocator.
  void* const second = Cache::allocate(sizeof(Object));
  Cache::release(again, sizeof(Object));
  Cache::release(second, sizeof(Object));
  EXPECT_EQ(Cache::allocate(sizeof(Object)), again);
  Cache::release(again, sizeof(Object));
}

// A host may free a span from a pthread key's destructor, which runs after
// the thread's thread_local objects are destroyed; a slot first made there
// would never be, so a thread that has made no object keeps no block (the
// leak check of the AddressSanitizer build watches that).
TEST(BlockCache, ThreadThatMadeNoneKeepsNone) {
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key, [](void* block) { Cache::release(block, sizeof(Object)); }), 0);
  for (int thread = 0; thread < 3; ++thread) {
    void* const block = Cache::allocate(sizeof(Object));
    std::thread([&] { pthread_setspecific(key, block); }).join();
  }
  pthread_key_delete(key);
}

#if defined(__SANITIZE_ADDRESS__)
#define VOSTREL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOSTREL_TEST_ASAN 1
#endif
#endif

#ifdef VOSTREL_TEST_ASAN
// A kept block is not free memory to the allocator, yet a use of it after
// its object was deleted is still reported.
TEST(BlockCacheDeathTest, UseOfAKeptBlockIsReported) {
  EXPECT_DEATH(
      {
        auto* const object = static_cast<Object*>(Cache::allocate(sizeof(Object)));
        Cache::release(object, sizeof(Object));
        static_cast<volatile char*>(object->bytes)[100] = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace vostrel
