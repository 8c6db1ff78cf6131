#pragma once

#include <new>
#include <type_traits>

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

// A slot that the thread's exit is to destroy.
struct Made {
  void (*destroy)() noexcept;
  Made* next;
};

// Lists made for destruction by a pthread key's destructor at the calling
// thread's exit, later slots first. False, listing nothing, when the process
// has no key for that or the thread no room for its value.
bool enlist(Made& made) noexcept;

}  // namespace slot_detail

// The calling thread's own T, made on first use; null once it has been
// destroyed, or when it could not be listed for destruction (callers then
// do without). A thread's slots are destroyed at its exit by a pthread key's
// destructor, after its thread_local objects, whose destructors may still
// use them, and also when they were first made by another key's destructor:
// glibc never runs the destructor of a thread_local object made that late.
// exit() runs no key destructors, so the main thread's slots live to the end
// of the process, for the static destructors too. Tag tells slots of the
// same T apart.
template <class Tag, class T>
T* threadLocalSlot() noexcept {
  // T is made after it is listed for destruction, in a noexcept function.
  static_assert(std::is_nothrow_default_constructible_v<T>);
  slot_detail::State& state = slot_detail::state<Tag, T>();
  if (state.value != nullptr) return static_cast<T*>(state.value);
  if (state.destroyed) return nullptr;
  // Trivially destructible, so that no thread_local destructor is
  // registered for it.
  struct Storage {
    slot_detail::Made made;
    alignas(T) unsigned char bytes[sizeof(T)];
  };
  thread_local Storage storage{};
  storage.made.destroy = []() noexcept {
    slot_detail::State& made = slot_detail::state<Tag, T>();
    T* const value = static_cast<T*>(made.value);
    made = slot_detail::State{nullptr, true};
    value->~T();
  };
  if (!slot_detail::enlist(storage.made)) {
    state.destroyed = true;
    return nullptr;
  }
  T* const value = new (storage.bytes) T();
  state.value = value;
  return value;
}

// The calling thread's T if an earlier threadLocalSlot call made it and it
// still lives; never makes one.
template <class Tag, class T>
T* existingThreadLocalSlot() noexcept {
  return static_cast<T*>(slot_detail::state<Tag, T>().value);
}

}  // namespace vostrel
