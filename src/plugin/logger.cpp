#include "plugin/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

namespace vostrel {

namespace {

const char* levelWord(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "Debug: ";
    case LogLevel::info: return "Info: ";
    case LogLevel::warn: return "Warn: ";
    case LogLevel::error: return "Error: ";
    default: return "";
  }
}

}  // namespace

void defaultLogSink(LogLevel level, int pid, opentracing::string_view message) {
  if (level == LogLevel::off) return;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  std::ostringstream line;
  line.imbue(std::locale::classic());
  line << std::put_time(&local, "%F %X") << ", " << pid << " [lvs] " << levelWord(level);
  line.write(message.data(), static_cast<std::streamsize>(message.size()));
  line << '\n';
  // A stream that ran out of memory holds part of the line: writing it would
  // glue the next line onto it.
  if (!line) return;
  const std::string text = line.str();
  // One write(2) per line, so lines of different threads never interleave.
  // Not through std::clog: its state and buffer are the host's. A host that
  // turned its streams off stdio would hold our lines in an unlocked buffer
  // that all threads share, and one failed write would leave the stream
  // refusing every later line.
  const char* rest = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, rest, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest += written;
    left -= static_cast<std::size_t>(written);
  }
}

Logger::Logger() : sink_(defaultLogSink), threshold_(LogLevel::error), pid_(getpid()) {}

void Logger::log(LogLevel level, int pid, opentracing::string_view message) const noexcept {
  if (level < threshold_) return;
  try {
    if (sink_) sink_(level, pid, message);
  } catch (...) {
  }
}

}  // namespace vostrel
