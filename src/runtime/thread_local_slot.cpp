#include "runtime/thread_local_slot.h"

#include <pthread.h>

namespace vostrel::slot_detail {

namespace {

thread_local Made* madeSlots = nullptr;

void destroyMadeSlots(void*) noexcept {
  // A slot made by a destructor is listed again, and destroyed too.
  while (Made* const made = madeSlots) {
    madeSlots = made->next;
    made->destroy();
  }
}

struct ExitKey {
  pthread_key_t key;
  bool made;
};

const ExitKey& exitKey() noexcept {
  static const ExitKey exitKey = [] {
    ExitKey made{};
    made.made = pthread_key_create(&made.key, destroyMadeSlots) == 0;
    return made;
  }();
  return exitKey;
}

}  // namespace

bool enlist(Made& made) noexcept {
  const ExitKey& key = exitKey();
  // Set for every slot: the value is cleared before the destructor runs, and
  // a slot made after that needs the destructor to run again.
  if (!key.made || pthread_setspecific(key.key, &madeSlots) != 0) return false;
  made.next = madeSlots;
  madeSlots = &made;
  return true;
}

}  // namespace vostrel::slot_detail
