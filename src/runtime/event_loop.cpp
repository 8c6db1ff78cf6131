#include "runtime/event_loop.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace vostrel {

timeval toTimeval(uint64_t micros) noexcept {
  timeval value{};
  value.tv_sec = static_cast<time_t>(micros / 1000000);
  value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  return value;
}

namespace {

// libevent ends the whole process (exit(1)) when it cannot make the pair of
// descriptors it keeps for signals. A base takes three: that pair and the
// epoll set. Finding three free just before asking lets a host at its limit
// get an error instead.
bool baseDescriptorsFree() noexcept {
  int pair[2];
  if (pipe2(pair, O_CLOEXEC) != 0) return false;
  const int third = eventfd(0, EFD_CLOEXEC);
  close(pair[0]);
  close(pair[1]);
  if (third < 0) return false;
  close(third);
  return true;
}

}  // namespace

EventBase::EventBase() : base_(nullptr) {
  event_config* config = event_config_new();
  if (config == nullptr) throw std::runtime_error("event_config_new failed");
  // The host's EVENT_* variables are for its own bases: one of them
  // (EVENT_PRECISE_TIMER) would also make ours take a fourth descriptor.
  if (event_config_set_flag(config, EVENT_BASE_FLAG_IGNORE_ENV) != 0 || !baseDescriptorsFree()) {
    event_config_free(config);
    throw std::runtime_error("event_base_new failed");
  }
  base_ = event_base_new_with_config(config);
  event_config_free(config);
  if (base_ == nullptr) throw std::runtime_error("event_base_new failed");
}

EventBase::EventBase(EventBase&& other) noexcept : base_(other.base_) { other.base_ = nullptr; }

EventBase& EventBase::operator=(EventBase&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) event_base_free(base_);
    base_ = other.base_;
    other.base_ = nullptr;
  }
  return *this;
}

EventBase::~EventBase() {
  if (base_ != nullptr) event_base_free(base_);
}

void EventBase::dispatch() {
  // libevent dereferences the base without checking it.
  const int result = base_ == nullptr ? -1 : event_base_dispatch(base_);
  if (result != 0) {
    throw std::runtime_error("event_base_dispatch faild with rcode = " + std::to_string(result));
  }
}

void EventBase::loopBreak() {
  if (base_ == nullptr || event_base_loopbreak(base_) != 0) {
    throw std::runtime_error("event_base_loopbreak failed");
  }
}

void onTimeout(EventBase& base, uint64_t delayMicros, event_callback_fn callback, void* arg) {
  const timeval delay = toTimeval(delayMicros);
  if (base.get() == nullptr || event_base_once(base.get(), -1, EV_TIMEOUT, callback, arg, &delay) != 0) {
    throw std::runtime_error("onTimeout failed");
  }
}

Timer::Timer(EventBase& base, uint64_t periodMicros, TimerCallback callback, void* arg)
    : event_(nullptr), period_(periodMicros), callback_(callback), arg_(arg) {
  // Without a base libevent would fall back to a process-global one.
  if (base.get() != nullptr) event_ = event_new(base.get(), -1, EV_PERSIST, &Timer::fire, this);
  if (event_ == nullptr) throw std::runtime_error("evtimer_new failed");
  const timeval period = toTimeval(period_);
  if (event_add(event_, &period) != 0) {
    event_free(event_);
    event_ = nullptr;
    throw std::runtime_error("evtimer_add failed");
  }
}

Timer::~Timer() { event_free(event_); }

void Timer::reset() {
  if (event_del(event_) != 0) throw std::runtime_error("failed to delete event");
  const timeval period = toTimeval(period_);
  if (event_add(event_, &period) != 0) throw std::runtime_error("failed to reset event");
}

OneShotTimer::OneShotTimer(EventBase& base, event_callback_fn callback, void* arg) : event_(nullptr) {
  if (base.get() != nullptr) event_ = event_new(base.get(), -1, 0, callback, arg);
  if (event_ == nullptr) throw std::runtime_error("evtimer_new failed");
  // Adding once grows the timer heap now rather than at the first start.
  const timeval later = toTimeval(3600000000);
  if (event_add(event_, &later) != 0 || event_del(event_) != 0) {
    event_free(event_);
    throw std::runtime_error("evtimer_add failed");
  }
}

OneShotTimer::~OneShotTimer() { event_free(event_); }

void OneShotTimer::start(uint64_t delayMicros) {
  const timeval delay = toTimeval(delayMicros);
  if (event_add(event_, &delay) != 0) throw std::runtime_error("evtimer_add failed");
}

void OneShotTimer::stop() noexcept { (void)event_del(event_); }

void Timer::fire(evutil_socket_t, short, void* timer) noexcept {
  auto* self = static_cast<Timer*>(timer);
  self->callback_(self->arg_);
}

}  // namespace vostrel
