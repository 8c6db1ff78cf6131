#pragma once

#include <cstddef>
#include <string>

struct evbuffer;

namespace vostrel {

// The text of the recorder's traces posts, kept from one post to the next.
// A body built anew for every flush made the loop thread allocate, and the
// allocator trim and fault in again, a few hundred kilobytes per batch at
// high span rates; that cost more than assembling the batch itself.
//
// The text goes into a request body by reference, so it must not change
// until libevent has let go of it: a text still referenced when the next
// batch starts is left to libevent, which frees it when it is done with it,
// and a new one takes its place.
//
// Loop thread only (or, once the loop has stopped, the thread that destroys
// the sensor). May be destroyed while libevent still holds the text.
class BatchText {
 public:
  BatchText();
  BatchText(const BatchText&) = delete;
  BatchText& operator=(const BatchText&) = delete;
  ~BatchText();

  // The text for the next batch, empty. Its memory is kept from earlier
  // batches up to maxKeptCapacity. Throws std::bad_alloc.
  std::string& start();
  // Adds the text (if any) to the end of body by reference, until libevent
  // frees the body's chain of it. Throws std::bad_alloc when libevent fails.
  void attachTo(evbuffer* body);
  // Whether libevent still holds the current text.
  bool attached() const noexcept;

  // A larger text is given back after its post, so that one huge batch does
  // not pin its memory for the life of the sensor.
  static constexpr std::size_t maxKeptCapacity = 4 << 20;

 private:
  struct Text;
  static void release(const void* data, std::size_t length, void* text) noexcept;

  Text* current_;
};

}  // namespace vostrel
