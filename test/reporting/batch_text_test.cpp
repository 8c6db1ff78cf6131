#include "reporting/batch_text.h"

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <memory>
#include <string>

#include "reporting/byte_buffer.h"

namespace vostrel {
namespace {

struct FreeBuffer {
  void operator()(evbuffer* buffer) const { evbuffer_free(buffer); }
};
using Body = std::unique_ptr<evbuffer, FreeBuffer>;

Body newBody(const std::string& head = "") {
  Body body(evbuffer_new());
  evbuffer_add(body.get(), head.data(), head.size());
  return body;
}

// The body reads the text without a copy; once libevent lets go of it, the
// next batch starts empty in the same memory.
TEST(BatchText, ReusesItsMemoryOnceLibeventLetsGo) {
  BatchText batch;
  std::string& first = batch.start();
  first = "[{\"s\":1}]";
  const char* const memory = first.data();
  Body body = newBody("head:");
  batch.attachTo(body.get());
  EXPECT_TRUE(batch.attached());
  EXPECT_EQ(textOf(body.get()), "head:[{\"s\":1}]");
  evbuffer_drain(body.get(), 5 + 4);  // partly sent: still held
  EXPECT_TRUE(batch.attached());
  body.reset();
  EXPECT_FALSE(batch.attached());

  std::string& second = batch.start();
  EXPECT_EQ(second, "");
  second = "[{\"s\":2}]";
  EXPECT_EQ(second.data(), memory);
}

// A text libevent still holds is never written again: the next batch gets
// new memory, and the held one is freed with the body that holds it, also
// after the BatchText itself is gone (the leak checker sees any that is not).
TEST(BatchText, LeavesAHeldTextToLibevent) {
  Body held;
  Body second;
  {
    BatchText batch;
    batch.start() = "[{\"s\":1}]";
    held = newBody();
    batch.attachTo(held.get());

    std::string& next = batch.start();
    EXPECT_FALSE(batch.attached());
    next = "[{\"s\":2}]";
    EXPECT_EQ(textOf(held.get()), "[{\"s\":1}]");
    second = newBody();
    batch.attachTo(second.get());
  }
  EXPECT_EQ(textOf(held.get()), "[{\"s\":1}]");
  EXPECT_EQ(textOf(second.get()), "[{\"s\":2}]");
  held.reset();
  second.reset();
}

// An empty batch adds nothing; a huge one does not keep its memory.
TEST(BatchText, AttachesNothingEmptyAndGivesBackHugeTexts) {
  BatchText batch;
  batch.start();
  Body body = newBody();
  batch.attachTo(body.get());
  EXPECT_FALSE(batch.attached());
  EXPECT_EQ(evbuffer_get_length(body.get()), 0u);

  batch.start().assign(BatchText::maxKeptCapacity + 1, 'x');
  batch.attachTo(body.get());
  body.reset();
  EXPECT_LE(batch.start().capacity(), BatchText::maxKeptCapacity);

  // A batch that failed before it was attached.
  batch.start().assign(BatchText::maxKeptCapacity + 1, 'x');
  EXPECT_LE(batch.start().capacity(), BatchText::maxKeptCapacity);
}

// Bytes the allocator has handed out and not had back.
std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A huge batch's memory goes back once libevent is done with it, not only
// when a later batch starts: after a burst the sensor may stay idle for long.
TEST(BatchText, GivesBackAHugeTextOnceLibeventLetsGo) {
  constexpr std::size_t huge = 4 * BatchText::maxKeptCapacity;
  BatchText batch;
  batch.start().assign(huge, 'x');
  Body body = newBody();
  batch.attachTo(body.get());
  const std::size_t whileSent = heapInUse();
  // A sanitizer's allocator does not report through mallinfo.
  if (whileSent < huge) GTEST_SKIP() << "the allocator does not report its use";
  body.reset();
  EXPECT_FALSE(batch.attached());
  EXPECT_GT(whileSent, heapInUse() + huge / 2);
}

}  // namespace
}  // namespace vostrel
