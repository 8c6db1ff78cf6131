#include "runtime/sensor_impl.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/fork_safety.h"
#include "runtime/shared_snapshot.h"
#include "runtime/standard_descriptors.h"

namespace vostrel {

namespace {

// Blocks every asynchronous signal in the calling thread while it lives, and
// only those, so that a thread started meanwhile inherits that mask. The
// loop thread must take none: a host that blocks a signal and waits for it
// (NGINX's master in sigsuspend) must get it on its own thread, and SIGPIPE
// from an agent that closes mid-post must stay an EPIPE for the loop, not
// end the host. Faults stay deliverable, so a crash on the loop thread is
// still reported by the host's handler, if it has one, also when the host
// blocked them on this thread: a fault that finds itself blocked ends the
// process at once, past any handler.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked() noexcept {
    sigset_t blocked;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&blocked, fault);
    pthread_sigmask(SIG_SETMASK, &blocked, &previous_);
  }
  ~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

// What forked children abandoned: never freed and never touched again, but
// kept reachable so that leak checkers do not report it.
struct AbandonedSensorParts {
  std::thread thread;
  std::unique_ptr<Timer> tickTimer;
  std::unique_ptr<RecorderImpl> recorderImpl;
  std::unique_ptr<AgentConnection> agentConnection;
  std::unique_ptr<EventBase> eventBase;
};

SensorImpl::SensorImpl(std::shared_ptr<Logger> logger, TracerOptions options, std::string routePath)
    : logger_(std::move(logger)),
      options_(std::move(options)),
      ownerPid_(getpid()),
      forkGeneration_(forkGeneration()) {
  abandonRecord_ = std::make_unique<AbandonedSensorParts>();
  // Before the event base, whose descriptors would otherwise take the gaps.
  openMissingStandardDescriptors();
  // Members are built before the thread starts, so no two threads ever use
  // the event base at once.
  eventBase_ = std::make_unique<EventBase>();
  agentConnection_ = std::make_unique<AgentConnection>(logger_.get(), eventBase_.get(), &options_,
                                                       std::move(routePath));
  recorderImpl_ = std::make_unique<RecorderImpl>(logger_.get(), &options_, eventBase_.get(), agentConnection_.get());
  tickTimer_ = std::make_unique<Timer>(*eventBase_, tickPeriod, &SensorImpl::onTick, this);
  stopping_.store(false);
  const AsyncSignalsBlocked inheritedByTheLoopThread;
  try {
    thread_ = std::thread(&SensorImpl::run, this);
  } catch (const std::system_error& e) {
    // Alone, "Resource temporarily unavailable" in the host's log would not
    // say what could not be had.
    throw std::runtime_error(std::string("failed to start the sensor thread: ") + e.what());
  }
}

namespace {

std::vector<AbandonedSensorParts*>& abandonedInForkedChildren() {
  static auto* list = new std::vector<AbandonedSensorParts*>;
  return *list;
}

// Made at load: only forked children use it, and one forked while another
// of its threads made it would wait for good in its first use.
[[maybe_unused]] std::vector<AbandonedSensorParts*>& abandonedAtLoad = abandonedInForkedChildren();

}  // namespace

bool SensorImpl::inherited() const noexcept {
  return getpid() != ownerPid_ || forkGeneration() != forkGeneration_;
}

SensorImpl::~SensorImpl() {
  if (inherited()) {
    // Inherited through fork: the loop thread does not exist here, its
    // handle may name a thread of this process by now, and the libevent
    // objects share descriptors (the epoll set above all) with the parent.
    // Touching any of them would harm the parent or this process.
    AbandonedSensorParts* record = abandonRecord_.release();
    record->thread = std::move(thread_);
    record->tickTimer = std::move(tickTimer_);
    record->recorderImpl = std::move(recorderImpl_);
    record->agentConnection = std::move(agentConnection_);
    record->eventBase = std::move(eventBase_);
    try {
      abandonedInForkedChildren().push_back(record);
    } catch (...) {
      // Out of memory: the record stays, unreachable rather than freed.
    }
    return;
  }
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
  tickTimer_.reset();
  recorderImpl_.reset();
  agentConnection_.reset();
  eventBase_.reset();
}

std::shared_ptr<const HeaderKeySet> SensorImpl::headerKeySet() const noexcept {
  return agentConnection_->headerKeySet();
}

std::shared_ptr<const SecretFilter> SensorImpl::secretFilter() const noexcept {
  return agentConnection_->secretFilter();
}

Borrowed<HeaderKeySet> SensorImpl::borrowHeaderKeySet() const noexcept {
  return agentConnection_->borrowHeaderKeySet();
}

Borrowed<SecretFilter> SensorImpl::borrowSecretFilter() const noexcept {
  return agentConnection_->borrowSecretFilter();
}

void SensorImpl::run() noexcept {
  // Shows in top -H, ps -L and debuggers beside the host's own threads.
  pthread_setname_np(pthread_self(), threadName);
  try {
    eventBase_->dispatch();
  } catch (const std::exception& e) {
    logger_->log(LogLevel::error, "fatal error, stopping sensor: ", e.what());
  }
}

void SensorImpl::onTick(void* self) noexcept {
  auto* sensor = static_cast<SensorImpl*>(self);
  sensor->recorderImpl_->checkEarlyFlush();
  if (!sensor->stopping_.load()) return;
  try {
    sensor->eventBase_->loopBreak();
  } catch (const std::exception& e) {
    sensor->logger_->log(LogLevel::error, "failed to shut down sensor: ", e.what());
    std::terminate();
  }
}

namespace {

// A fork while another thread builds a sensor must not leave the child with
// it locked for good. Building a sensor may take the time zone lock (a log
// line), so the locks that may be taken under this one are set up first, and
// a fork takes this one before them.
std::mutex& sensorMutex() {
  snapshot_detail::valueLock();
  LocalTimeText::prepareForFork();
  return mutexHeldAcrossFork<struct SensorMutex>();
}

// Set up at load (see mutexHeldAcrossFork).
[[maybe_unused]] std::mutex& sensorMutexAtLoad = sensorMutex();

std::weak_ptr<SensorImpl>& sensorInstance() {
  static auto* instance = new std::weak_ptr<SensorImpl>;
  return *instance;
}

}  // namespace

std::shared_ptr<SensorImpl> getOrCreateSensor(std::shared_ptr<Logger> logger, TracerOptions options) {
  std::lock_guard<std::mutex> lock(sensorMutex());
  std::shared_ptr<SensorImpl> sensor = sensorInstance().lock();
  // A sensor inherited through fork has no thread in this process.
  if (sensor && !sensor->inherited()) {
    const TracerOptions& running = sensor->options();
    // A user who changed the configuration should learn why it shows no effect.
    if (running.service != options.service || running.agent_host != options.agent_host ||
        running.agent_port != options.agent_port || running.max_buffered_spans != options.max_buffered_spans) {
      logger->log(LogLevel::warn,
                  "the running sensor keeps its service, agent host, port and buffer cap until every tracer and "
                  "span made with it is released; this tracer's differ");
    }
    return sensor;
  }
  // Its own count block, so the weak reference keeps no sensor memory alive.
  sensor.reset(new SensorImpl(std::move(logger), std::move(options)));
  sensorInstance() = sensor;
  return sensor;
}

}  // namespace vostrel
