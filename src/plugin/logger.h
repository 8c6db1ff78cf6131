#pragma once

#include <opentracing/string_view.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <locale>
#include <sstream>
#include <string>

namespace vostrel {

enum class LogLevel : int32_t { debug = 1, info = 2, warn = 3, error = 4, off = 6 };

// Receives level, process id and message of every accepted line.
using LogSink = std::function<void(LogLevel, int, opentracing::string_view)>;

// Local date and time as "%F %X" writes them in the classic locale
// ("2026-12-13 01:19:28"). The offset from UTC is looked up once per quarter
// hour, the grain at which zones change it, so that log lines do not take the
// C library's time zone lock each time: a fork while one of our threads held
// that lock would hang every local time conversion in the child.
class LocalTimeText {
 public:
  static constexpr std::size_t maxLength = 32;
  // Writes at most maxLength characters to out; returns how many.
  std::size_t write(std::time_t now, char* out) noexcept;

 private:
  // The quarter hour plus one in the high half, its offset in the low.
  std::atomic<uint64_t> cached_{0};
};

// Writes "<local time>, <pid> [lvs] <Level>: <message>\n" to standard error
// (descriptor 2) in one write; writes nothing for LogLevel::off, nor when
// memory for the line runs out.
void defaultLogSink(LogLevel level, int pid, opentracing::string_view message);

// Level filter in front of a sink. Shared by a tracer, its spans and the
// sensor. threshold and sink are set before the logger is shared; after that
// any thread may log without a lock.
class Logger {
 public:
  Logger();

  // Passes the message to the sink when level >= threshold. Never throws.
  void log(LogLevel level, int pid, opentracing::string_view message) const noexcept;

  // Streams the pieces into one text and logs it with this logger's pid.
  template <class... Pieces>
  void log(LogLevel level, const Pieces&... pieces) const noexcept {
    try {
      std::ostringstream text;
      // A host may set a global C++ locale that groups digits ("4.711").
      text.imbue(std::locale::classic());
      (text << ... << pieces);
      const std::string message = text.str();
      // An exact string_view argument, so that this picks the non-template
      // overload instead of recursing into itself with <int, std::string>.
      log(level, pid_, opentracing::string_view(message));
    } catch (...) {
    }
  }

  LogLevel threshold() const noexcept { return threshold_; }
  void setThreshold(LogLevel threshold) noexcept { threshold_ = threshold; }
  bool debugEnabled() const noexcept { return threshold_ <= LogLevel::debug; }
  void setSink(LogSink sink) { sink_ = std::move(sink); }
  int pid() const noexcept { return pid_; }

 private:
  LogSink sink_;
  LogLevel threshold_;
  int pid_;
};

}  // namespace vostrel
