#pragma once

#include <opentracing/string_view.h>

#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vostrel {

enum class LogLevel : int32_t { debug = 1, info = 2, warn = 3, error = 4, off = 6 };

// Receives level, process id and message of every accepted line.
using LogSink = std::function<void(LogLevel, int, opentracing::string_view)>;

namespace log_detail {

// Each appends a piece as a stream with default formatting would, and
// returns false for a null text, which ends the message as it ends a stream.
inline bool append(std::string& out, std::string_view text) {
  out.append(text.data(), text.size());
  return true;
}
inline bool append(std::string& out, const std::string& text) {
  out.append(text);
  return true;
}
inline bool append(std::string& out, const char* text) {
  if (text == nullptr) return false;
  out.append(text);
  return true;
}
inline bool append(std::string& out, opentracing::string_view text) {
  out.append(text.data(), text.size());
  return true;
}
// Characters as characters, also the signed and unsigned kinds.
inline bool append(std::string& out, char c) {
  out.push_back(c);
  return true;
}
inline bool append(std::string& out, signed char c) { return append(out, static_cast<char>(c)); }
inline bool append(std::string& out, unsigned char c) { return append(out, static_cast<char>(c)); }
inline bool append(std::string& out, bool value) {
  out.push_back(value ? '1' : '0');
  return true;
}
template <class Number, class = std::enable_if_t<std::is_arithmetic_v<Number>>>
bool append(std::string& out, Number value) {
  char text[64];
  std::to_chars_result written;
  if constexpr (std::is_floating_point_v<Number>) {
    written = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
  } else {
    written = std::to_chars(text, text + sizeof text, value);
  }
  out.append(text, written.ptr);
  return true;
}

}  // namespace log_detail

// Local date and time as "%F %X" writes them in the classic locale
// ("2026-12-13 01:19:28"). The offset from UTC is looked up once per quarter
// hour (zones change it on quarter hours, with rare exceptions) and under
// a lock of our own that a fork waits for: a fork while one of our threads
// held the C library's time zone lock would hang every local time
// conversion in the child.
class LocalTimeText {
 public:
  static constexpr std::size_t maxLength = 32;
  // Sets up the lock (done at load; callers that must set it up before a
  // lock of their own call it first).
  static void prepareForFork() noexcept;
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

  // Joins the pieces into one text and logs it with this logger's pid.
  // Numbers are written as a stream in the classic locale writes them.
  template <class... Pieces>
  void log(LogLevel level, const Pieces&... pieces) const noexcept {
    if (level < threshold_) return;
    try {
      // Not through a stream: making one takes the C++ library's locale lock
      // when the host set a global locale, and a fork while one of our
      // threads held it would hang the child's first message.
      std::string message;
      (void)(log_detail::append(message, pieces) && ...);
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
