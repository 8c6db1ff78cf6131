#pragma once

namespace vostrel {

namespace slot_detail {

// Trivially destructible and constant-initialised, so it needs no guard and
// can still be read after the others are gone. In a dynamically loaded
// library every thread_local object is reached through the dynamic linker:
// once the slot exists, a call reaches this one only.
struct State {
  void* value;
  bool destroyed;
};

template <class Tag, class T>
State& state() noexcept {
  thread_local State state{nullptr, false};
  return state;
}

}  // namespace slot_detail

// The calling thread's own T, or null once the thread's thread_local objects
// have been destroyed. That happens at thread exit, and for the main thread
// at process exit before the static destructors run: a host's static span
// finished there must not touch them, so callers do without. Tag tells
// slots of the same T apart.
template <class Tag, class T>
T* threadLocalSlot() noexcept {
  slot_detail::State& state = slot_detail::state<Tag, T>();
  if (state.value != nullptr) return static_cast<T*>(state.value);
  if (state.destroyed) return nullptr;
  struct Holder {
    T value;
    ~Holder() { slot_detail::state<Tag, T>() = slot_detail::State{nullptr, true}; }
  };
  thread_local Holder holder;
  state.value = &holder.value;
  return &holder.value;
}

// The calling thread's T if an earlier threadLocalSlot call made it and it
// still lives; never makes one. A slot first made after the thread's
// thread_local objects were destroyed (from a pthread key's destructor, or
// a static destructor at exit) is never destroyed: what it holds then would
// be lost, so code that only gives a slot something to keep asks this one.
template <class Tag, class T>
T* existingThreadLocalSlot() noexcept {
  return static_cast<T*>(slot_detail::state<Tag, T>().value);
}

}  // namespace vostrel
