#pragma once

namespace vostrel {

// The calling thread's own T, or null once the thread's thread_local objects
// have been destroyed. That happens at thread exit, and for the main thread
// at process exit before the static destructors run: a host's static span
// finished there must not touch them, so callers do without. Tag tells
// slots of the same T apart.
template <class Tag, class T>
T* threadLocalSlot() noexcept {
  // Trivially destructible and constant-initialised, so it needs no guard and
  // can still be read after the others are gone. In a dynamically loaded
  // library every thread_local object is reached through the dynamic linker:
  // once the slot exists, a call reaches this one only.
  struct State {
    T* value;
    bool destroyed;
  };
  thread_local State state{nullptr, false};
  if (state.value != nullptr) return state.value;
  if (state.destroyed) return nullptr;
  struct Holder {
    T value;
    ~Holder() { state = State{nullptr, true}; }
  };
  thread_local Holder holder;
  state.value = &holder.value;
  return state.value;
}

}  // namespace vostrel
