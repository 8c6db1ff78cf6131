#include "runtime/thread_local_slot.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace vostrel {
namespace {

struct First;
struct Second;

// Each thread and each tag has a slot of its own, the same on every call;
// asking whether it exists does not make it.
TEST(ThreadLocalSlot, IsOnePerThreadAndTag) {
  std::thread([] {
    EXPECT_EQ((existingThreadLocalSlot<First, std::string>()), nullptr);
    EXPECT_EQ((existingThreadLocalSlot<First, std::string>()), nullptr);
  }).join();
  std::string* first = threadLocalSlot<First, std::string>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ((existingThreadLocalSlot<First, std::string>()), first);
  EXPECT_EQ((threadLocalSlot<First, std::string>()), first);
  EXPECT_NE((threadLocalSlot<Second, std::string>()), first);
  std::string* other = nullptr;
  std::thread([&] { other = threadLocalSlot<First, std::string>(); }).join();
  EXPECT_NE(other, first);
}

// Code that runs at the thread's exit gets the slot while the thread's
// thread_local objects are destroyed (here the destructor of an object made
// before the slot, so destroyed after it would be), and null after the slots
// are destroyed (here the destructor of a pthread key made after the slots',
// so run after it).
std::string* seenByThreadLocal = nullptr;
std::string* seenByLaterKey = reinterpret_cast<std::string*>(1);
std::string* existingForLaterKey = reinterpret_cast<std::string*>(1);

struct AsksAtExit {
  ~AsksAtExit() {
    std::string* const slot = existingThreadLocalSlot<First, std::string>();
    if (slot != nullptr && *slot == std::string(1000, 'x')) seenByThreadLocal = slot;
  }
};

TEST(ThreadLocalSlot, LivesThroughTheThreadsObjectsAndIsNullOnceDestroyed) {
  seenByThreadLocal = nullptr;
  seenByLaterKey = existingForLaterKey = reinterpret_cast<std::string*>(1);
  ASSERT_NE((threadLocalSlot<Second, std::string>()), nullptr);
  pthread_key_t later;
  ASSERT_EQ(pthread_key_create(&later,
                               [](void*) {
                                 seenByLaterKey = threadLocalSlot<First, std::string>();
                                 existingForLaterKey = existingThreadLocalSlot<First, std::string>();
                               }),
            0);
  std::thread([&] {
    thread_local AsksAtExit asks;
    (void)&asks;
    threadLocalSlot<First, std::string>()->assign(1000, 'x');
    ASSERT_EQ(pthread_setspecific(later, &later), 0);
  }).join();
  pthread_key_delete(later);
  EXPECT_NE(seenByThreadLocal, nullptr);
  EXPECT_EQ(seenByLaterKey, nullptr);
  EXPECT_EQ(existingForLaterKey, nullptr);
}

// A slot first made by a pthread key's destructor, after the thread's
// thread_local objects are gone, is destroyed all the same, whether the
// slots' own key's destructor has run before (a key made after it) or not
// (when the test runs alone, a key made before it). glibc never runs the
// destructor of a thread_local object made that late.
int lateSlotsDestroyed = 0;

template <int Order>
struct LateSlot {
  ~LateSlot() { ++lateSlotsDestroyed; }
};

TEST(ThreadLocalSlot, MadeByAPthreadKeysDestructorIsDestroyed) {
  lateSlotsDestroyed = 0;
  pthread_key_t earlier;
  ASSERT_EQ(pthread_key_create(&earlier, [](void*) { threadLocalSlot<First, LateSlot<1>>(); }), 0);
  ASSERT_NE((threadLocalSlot<Second, std::string>()), nullptr);
  pthread_key_t later;
  ASSERT_EQ(pthread_key_create(&later, [](void*) { threadLocalSlot<First, LateSlot<2>>(); }), 0);
  for (int thread = 0; thread < 3; ++thread) {
    std::thread([&] {
      ASSERT_EQ(pthread_setspecific(earlier, &earlier), 0);
      ASSERT_EQ(pthread_setspecific(later, &later), 0);
    }).join();
  }
  pthread_key_delete(earlier);
  pthread_key_delete(later);
  EXPECT_EQ(lateSlotsDestroyed, 6);
}

}  // namespace
}  // namespace vostrel
