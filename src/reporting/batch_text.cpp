#include "reporting/batch_text.h"

#include <event2/buffer.h>

#include <new>

namespace vostrel {

struct BatchText::Text {
  std::string text;
  bool attached = false;
  // Nobody owns it any more: the release frees it.
  bool orphaned = false;
};

BatchText::BatchText() : current_(new Text) {}

BatchText::~BatchText() {
  if (current_->attached) {
    current_->orphaned = true;
  } else {
    delete current_;
  }
}

std::string& BatchText::start() {
  if (current_->attached) {
    Text* next = new Text;
    current_->orphaned = true;
    current_ = next;
  }
  std::string& text = current_->text;
  if (text.capacity() > maxKeptCapacity) std::string().swap(text);
  text.clear();
  return text;
}

void BatchText::attachTo(evbuffer* body) {
  const std::string& text = current_->text;
  if (text.empty()) return;
  // Marked first, so that a release however early finds it marked.
  current_->attached = true;
  if (evbuffer_add_reference(body, text.data(), text.size(), &BatchText::release, current_) != 0) {
    current_->attached = false;
    throw std::bad_alloc();
  }
}

bool BatchText::attached() const noexcept { return current_->attached; }

void BatchText::release(const void*, std::size_t, void* text) noexcept {
  Text* const released = static_cast<Text*>(text);
  if (released->orphaned) {
    delete released;
    return;
  }
  released->attached = false;
  // Not kept until the next batch: that may be long in coming.
  if (released->text.capacity() > maxKeptCapacity) std::string().swap(released->text);
}

}  // namespace vostrel
