#include "plugin/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <exception>
#include <string>

#include "runtime/fork_safety.h"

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

// Days since 1970-01-01 to year, month and day of the proleptic Gregorian
// calendar.
void civilDate(int64_t days, int64_t& year, unsigned& month, unsigned& day) noexcept {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 is March
  day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t daysSinceEpoch(int64_t year, unsigned month, unsigned day) noexcept {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

std::mutex& localTimeLock() noexcept { return mutexHeldAcrossFork<struct LocalTimeLock>(); }

// Set up at load (see mutexHeldAcrossFork).
[[maybe_unused]] std::mutex& localTimeLockAtLoad = localTimeLock();

// Local time minus UTC at now, in seconds: what the C library's conversion
// adds, leap seconds of "right/" zones included.
int64_t utcOffset(std::time_t now) noexcept {
  std::tm local{};
  {
    std::lock_guard<std::mutex> lock(localTimeLock());
    if (localtime_r(&now, &local) == nullptr) return 0;
  }
  const int64_t days = daysSinceEpoch(static_cast<int64_t>(local.tm_year) + 1900,
                                      static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday));
  return days * 86400 + local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec - static_cast<int64_t>(now);
}

char* twoDigits(char* out, unsigned value) noexcept {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out + 2;
}

int64_t floorDivide(int64_t a, int64_t b) noexcept { return a / b - (a % b < 0 ? 1 : 0); }

}  // namespace

void LocalTimeText::prepareForFork() noexcept { localTimeLock(); }

std::size_t LocalTimeText::write(std::time_t now, char* out) noexcept {
  constexpr int64_t quarterHour = 15 * 60;
  const int64_t quarter = floorDivide(now, quarterHour);
  const bool cacheable = quarter >= 0 && quarter < 0xffffffff;
  const uint64_t key = static_cast<uint64_t>(quarter) + 1;
  int64_t offset = 0;
  const uint64_t cached = cached_.load(std::memory_order_relaxed);
  if (cacheable && cached >> 32 == key) {
    offset = static_cast<int32_t>(static_cast<uint32_t>(cached));
  } else {
    offset = utcOffset(now);
    if (cacheable) {
      cached_.store(key << 32 | static_cast<uint32_t>(static_cast<int32_t>(offset)), std::memory_order_relaxed);
    }
  }
  const int64_t seconds = static_cast<int64_t>(now) + offset;
  const int64_t days = floorDivide(seconds, 86400);
  const auto secondOfDay = static_cast<unsigned>(seconds - days * 86400);
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civilDate(days, year, month, day);
  char* p = std::to_chars(out, out + maxLength, year).ptr;
  *p++ = '-';
  p = twoDigits(p, month);
  *p++ = '-';
  p = twoDigits(p, day);
  *p++ = ' ';
  p = twoDigits(p, secondOfDay / 3600);
  *p++ = ':';
  p = twoDigits(p, secondOfDay / 60 % 60);
  *p++ = ':';
  p = twoDigits(p, secondOfDay % 60);
  return static_cast<std::size_t>(p - out);
}

void defaultLogSink(LogLevel level, int pid, opentracing::string_view message) {
  if (level == LogLevel::off) return;
  static LocalTimeText localTime;
  std::string text;
  try {
    char time[LocalTimeText::maxLength];
    const std::size_t timeLength =
        localTime.write(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()), time);
    const std::string pidText = std::to_string(pid);
    const char* const word = levelWord(level);
    text.reserve(timeLength + pidText.size() + std::strlen(word) + message.size() + 10);
    text.append(time, timeLength).append(", ").append(pidText).append(" [lvs] ").append(word);
    text.append(message.data(), message.size()).push_back('\n');
  } catch (const std::exception&) {
    // Out of memory: a line cut short would glue the next line onto it.
    return;
  }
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
