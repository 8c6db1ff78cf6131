#include "plugin/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <fstream>
#include <ios>
#include <iterator>
#include <locale>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/host_locale.h"
#include "support/stderr_capture.h"
#include "support/temp_file.h"

namespace vostrel {
namespace {

struct Line {
  LogLevel level;
  int pid;
  std::string message;
};

// A logger whose sink keeps what it receives.
struct RecordingLogger {
  Logger logger;
  std::vector<Line> lines;
  RecordingLogger() {
    logger.setSink([this](LogLevel level, int pid, opentracing::string_view message) {
      lines.push_back({level, pid, std::string(message.data(), message.size())});
    });
  }
};

std::string linePattern(int pid, const std::string& word, const std::string& message) {
  return R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}, )" + std::to_string(pid) + R"( \[lvs\] )" + word +
         message + "\n";
}

// The default sink writes date, time, pid, the tag and the level word in one
// line; off writes nothing and an unknown level gets no word.
TEST(Logger, DefaultSinkFormatsLines) {
  struct Case {
    int level;
    const char* word;
  };
  for (const Case& c : {Case{1, "Debug: "}, Case{2, "Info: "}, Case{3, "Warn: "}, Case{4, "Error: "},
                        Case{0, ""}, Case{5, ""}, Case{7, ""}, Case{-1, ""}}) {
    SCOPED_TRACE(c.level);
    test::StderrCapture capture;
    defaultLogSink(static_cast<LogLevel>(c.level), 4711, "hello world");
    EXPECT_TRUE(std::regex_match(capture.text(), std::regex(linePattern(4711, c.word, "hello world"))))
        << capture.text();
  }
  test::StderrCapture capture;
  defaultLogSink(LogLevel::off, 4711, "hidden");
  EXPECT_EQ(capture.text(), "");
}

// Message bytes are written as the view gives them, zero bytes included and
// nothing past its end.
TEST(Logger, DefaultSinkWritesExactMessageBytes) {
  const std::string message("a\0b\nc", 5);
  test::StderrCapture capture;
  defaultLogSink(LogLevel::warn, 1, opentracing::string_view(message.data(), 4));
  const std::string text = capture.text();
  ASSERT_GE(text.size(), 5u);
  EXPECT_EQ(text.substr(text.size() - 5), std::string("a\0b\n\n", 5));
}

// Sets TZ for the process while it lives, and puts the old value back.
class ZoneForTest {
 public:
  explicit ZoneForTest(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneForTest() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::string localTimeText(std::time_t now, LocalTimeText& text) {
  char written[LocalTimeText::maxLength];
  return std::string(written, text.write(now, written));
}

// Local time as strftime gives it, across a year of every kind of zone: whole
// and fractional offsets, daylight saving of an hour and of half an hour, the
// turns of the day and year, and leap seconds. Readings a few minutes apart
// also test the offset kept for the quarter hour.
TEST(Logger, LocalTimeTextMatchesTheCLibrary) {
  struct Case {
    const char* zone;
    const char* newYear2026;  // what 2026-01-01 00:00:00 UTC reads there
  };
  for (const Case& c : {Case{"UTC", "2026-01-01 00:00:00"}, Case{"Europe/Berlin", "2026-01-01 01:00:00"},
                        Case{"America/St_Johns", "2025-12-31 20:30:00"},
                        Case{"Australia/Lord_Howe", "2026-01-01 11:00:00"},
                        Case{"Asia/Kathmandu", "2026-01-01 05:45:00"}, Case{"America/Santiago", "2025-12-31 21:00:00"},
                        Case{"Pacific/Chatham", "2026-01-01 13:45:00"}, Case{"right/UTC", "2025-12-31 23:59:33"}}) {
    SCOPED_TRACE(c.zone);
    const ZoneForTest zone(c.zone);
    LocalTimeText text;
    // Also shows that the zone's data is there at all.
    EXPECT_EQ(localTimeText(1767225600, text), c.newYear2026);
    int mismatches = 0;
    // 2026-01-01 to 2027-01-02 UTC, every 301 s.
    for (std::time_t now = 1767225600; now < 1798848000 && mismatches < 5; now += 301) {
      std::tm local{};
      localtime_r(&now, &local);
      char expected[64];
      const std::size_t expectedLength = std::strftime(expected, sizeof expected, "%F %X", &local);
      const std::string written = localTimeText(now, text);
      if (written != std::string(expected, expectedLength)) {
        ++mismatches;
        ADD_FAILURE() << now << ": " << written << " instead of " << expected;
      }
    }
  }
}

// A child forked while another thread logs can log: it never inherits a lock
// held that one of our threads took, neither the C library's time zone lock
// (looked up here on every line, as at each new quarter hour) nor the C++
// library's locale lock (which making a stream takes under a host's global
// locale).
TEST(Logger, ForkedChildLogsWhileAnotherThreadLogs) {
#ifdef VOSTREL_FORK_UNSAFE_RUNTIME
  GTEST_SKIP() << "the sanitizer's runtime can leave its own locks held in a child forked from busy threads";
#endif
  const auto quiet = [](LogLevel, int, opentracing::string_view) {};
  const auto status = test::runForked(
      [&] {
        const test::HostLocale locale(LC_ALL, "de_DE", "ISO-8859-1");
        if (locale.active()) std::locale::global(std::locale("de_DE.ISO-8859-1"));
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(devNull, STDERR_FILENO);
        std::atomic<bool> logging{true};
        std::thread other([&] {
          Logger logger;
          logger.setSink(quiet);
          LocalTimeText text;
          for (std::time_t quarter = std::time(nullptr); logging.load(); quarter += 900) {
            localTimeText(quarter, text);
            logger.log(LogLevel::error, "from the parent ", 4711, " ", 2.5);
            defaultLogSink(LogLevel::error, 1, "from the parent");
          }
        });
        int hung = 0;
        for (int round = 0; round < 100 && hung == 0; ++round) {
          const auto ended = test::runForked(
              [&] {
                Logger logger;
                logger.setSink(quiet);
                logger.log(LogLevel::error, "from the child ", 4711);
                LocalTimeText text;
                localTimeText(std::time(nullptr), text);
                defaultLogSink(LogLevel::error, 2, "from the child");
                return 0;
              },
              std::chrono::seconds(5));
          if (!ended) ++hung;
        }
        logging.store(false);
        other.join();
        std::locale::global(std::locale::classic());
        return hung;
      },
      std::chrono::seconds(300));
  ASSERT_TRUE(status) << "the test's own child hung";
  EXPECT_EQ(test::describeStatus(*status), "exit 0") << "exit n: n children hung";
}

// The first logger of a process sets up the fork handlers of the time zone
// lock. A fork while another thread does so must not leave the child waiting
// for that set-up, which the child's thread never finishes. Each attempt is a
// fresh process, for the set-up happens once per process.
TEST(Logger, ChildForkedWhileTheFirstLoggerIsMadeLogs) {
#ifdef VOSTREL_FORK_UNSAFE_RUNTIME
  GTEST_SKIP() << "the sanitizer's runtime can leave its own locks held in a child forked from busy threads";
#endif
  const auto quiet = [](LogLevel, int, opentracing::string_view) {};
  int hung = 0;
  for (int attempt = 0; attempt < 100 && hung == 0; ++attempt) {
    const auto status = test::runForked(
        [&] {
          std::atomic<bool> go{false};
          std::thread maker([&] {
            while (!go.load()) {
            }
            Logger logger;
            logger.setSink(quiet);
            logger.log(LogLevel::error, "from the parent");
          });
          go.store(true);
          const auto ended = test::runForked(
              [&] {
                Logger logger;
                logger.setSink(quiet);
                logger.log(LogLevel::error, "from the child");
                return 0;
              },
              std::chrono::seconds(5));
          maker.join();
          return ended && *ended == 0 ? 0 : 1;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the test's own child hung";
    if (*status != 0) ++hung;
  }
  EXPECT_EQ(hung, 0) << "a child hung in its first log line";
}

// A failed write (the error log's disk full) loses that line only.
TEST(Logger, DefaultSinkWritesAgainAfterAFailedWrite) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const int saved = dup(STDERR_FILENO);
  dup2(full, STDERR_FILENO);
  defaultLogSink(LogLevel::error, 1, "lost");
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(full);
  test::StderrCapture capture;
  defaultLogSink(LogLevel::error, 1, "written");
  EXPECT_NE(capture.text().find("written"), std::string::npos) << capture.text();
}

// What a forked child whose descriptor 2 goes to a file wrote there, and its
// wait status: it ends with _exit and what body returns (3 when descriptor 2
// could not be redirected), so nothing held in a buffer comes out at exit and
// process-wide changes stay in the child.
struct ChildOutput {
  int status = -1;
  std::string text;
};

ChildOutput stderrOfChild(const std::function<int()>& body) {
  const test::TempFile output;
  ChildOutput result;
  if (output.path().empty()) return result;
  const pid_t child = fork();
  if (child == 0) {
    const int file = open(output.path().c_str(), O_WRONLY | O_APPEND);
    if (file < 0 || dup2(file, STDERR_FILENO) < 0) _exit(3);
    _exit(body());
  }
  if (waitpid(child, &result.status, 0) != child) result.status = -1;
  std::ifstream file(output.path());
  result.text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return result;
}

// A host may turn its C++ streams off stdio (a common speed idiom): lines
// must still reach descriptor 2 whole and at once, from many threads.
TEST(Logger, DefaultSinkIgnoresTheHostsStreams) {
  constexpr int threads = 4;
  constexpr int perThread = 2000;
  const ChildOutput output = stderrOfChild([] {
    std::ios::sync_with_stdio(false);
    Logger logger;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&logger, t] {
        for (int i = 0; i < perThread; ++i) logger.log(LogLevel::error, "thread ", t, " line ", i);
      });
    }
    for (auto& worker : workers) worker.join();
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(output.status) && WEXITSTATUS(output.status) == 0) << output.status;
  std::istringstream text(output.text);
  const std::regex pattern(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}, \d+ \[lvs\] Error: thread \d line \d+)");
  int whole = 0;
  for (std::string line; std::getline(text, line);) {
    EXPECT_TRUE(std::regex_match(line, pattern)) << line;
    ++whole;
  }
  EXPECT_EQ(whole, threads * perThread);
}

// A message passes when its level is at or above the threshold; a new logger
// passes errors only, and off passes nothing.
TEST(Logger, FiltersByThreshold) {
  struct Case {
    bool setThreshold;
    LogLevel threshold;
    std::vector<int> passed;
  };
  for (const Case& c : {Case{false, LogLevel::error, {4, 5}}, Case{true, LogLevel::debug, {1, 2, 3, 4, 5}},
                        Case{true, LogLevel::warn, {3, 4, 5}}, Case{true, LogLevel::off, {}}}) {
    SCOPED_TRACE(static_cast<int>(c.threshold));
    RecordingLogger recording;
    if (c.setThreshold) recording.logger.setThreshold(c.threshold);
    for (int level : {1, 2, 3, 4, 5}) recording.logger.log(static_cast<LogLevel>(level), "m");
    std::vector<int> passed;
    for (const Line& line : recording.lines) passed.push_back(static_cast<int>(line.level));
    EXPECT_EQ(passed, c.passed);
  }
}

// Pieces are streamed with default formatting and logged with the logger's
// own pid; a null text cuts the message there but it is still logged.
TEST(Logger, StreamsPiecesIntoOneMessage) {
  RecordingLogger recording;
  recording.logger.log(LogLevel::error, "n=", 42, " d=", -7, " u=", 18446744073709551615ull, " f=",
                       3.14159265, " s=", std::string("str"));
  const char* missing = nullptr;
  recording.logger.log(LogLevel::error, "before ", missing, " after");
  ASSERT_EQ(recording.lines.size(), 2u);
  EXPECT_EQ(recording.lines[0].message, "n=42 d=-7 u=18446744073709551615 f=3.14159 s=str");
  EXPECT_EQ(recording.lines[0].pid, getpid());
  EXPECT_EQ(recording.lines[1].message, "before ");
}

// Numbers keep their plain form when the host sets a global C++ locale
// that groups digits and writes a decimal comma. In a child: the locale is
// the whole process's, and glibc's setlocale keeps a few bytes that the leak
// checker would report.
TEST(Logger, IgnoresTheHostsGlobalLocale) {
  const ChildOutput output = stderrOfChild([] {
    const test::HostLocale locale(LC_ALL, "de_DE", "ISO-8859-1");
    if (!locale.active()) return 2;
    std::locale::global(std::locale("de_DE.ISO-8859-1"));
    RecordingLogger recording;
    recording.logger.log(LogLevel::error, "n=", 4711, " f=", 2.5);
    if (recording.lines.size() != 1) return 3;
    defaultLogSink(LogLevel::warn, 4711, recording.lines[0].message);
    std::locale::global(std::locale::classic());
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(output.status) && WEXITSTATUS(output.status) != 2)
      << "could not compile and set a de_DE locale";
  ASSERT_TRUE(WIFEXITED(output.status) && WEXITSTATUS(output.status) == 0) << output.status;
  EXPECT_TRUE(std::regex_match(output.text, std::regex(linePattern(4711, "Warn: ", R"(n=4711 f=2\.5)"))))
      << output.text;
}

// A throwing or empty sink never lets the failure reach the caller.
TEST(Logger, SwallowsSinkFailures) {
  Logger logger;
  logger.setSink([](LogLevel, int, opentracing::string_view) { throw std::runtime_error("sink"); });
  EXPECT_NO_THROW(logger.log(LogLevel::error, "x"));
  EXPECT_NO_THROW(logger.log(LogLevel::error, 1, "x"));
  logger.setSink(nullptr);
  EXPECT_NO_THROW(logger.log(LogLevel::error, "x"));
}

// Lines logged in a forked child carry the pid of the process that created the logger.
TEST(Logger, KeepsCreatorPidInForkedChild) {
  RecordingLogger recording;
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  if (child == 0) {
    recording.logger.log(LogLevel::error, "from child");
    const int pid = recording.lines.empty() ? -1 : recording.lines[0].pid;
    _exit(write(channel[1], &pid, sizeof pid) == sizeof pid ? 0 : 1);
  }
  int pid = 0;
  EXPECT_EQ(read(channel[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  waitpid(child, nullptr, 0);
  close(channel[0]);
  close(channel[1]);
  EXPECT_EQ(pid, getpid());
}

// Many threads logging through the default sink at once never mix bytes of
// different lines.
TEST(Logger, ConcurrentLinesNeverMix) {
  constexpr int threads = 8;
  constexpr int perThread = 300;
  Logger logger;
  logger.setThreshold(LogLevel::debug);
  std::string text;
  {
    test::StderrCapture capture;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&logger, t] {
        const std::string padding(200, static_cast<char>('a' + t));
        for (int i = 0; i < perThread; ++i) logger.log(LogLevel::warn, "thread ", t, " ", padding);
      });
    }
    for (auto& worker : workers) worker.join();
    text = capture.text();
  }
  std::vector<int> counts(threads);
  std::istringstream lines(text);
  std::string line;
  const std::regex pattern(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}, \d+ \[lvs\] Warn: thread (\d) ([a-h])\2{199})");
  while (std::getline(lines, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, pattern)) << line;
    ASSERT_EQ(match[2].str()[0], 'a' + std::stoi(match[1].str()));
    ++counts[std::stoi(match[1].str())];
  }
  EXPECT_EQ(counts, std::vector<int>(threads, perThread));
}

}  // namespace
}  // namespace vostrel
