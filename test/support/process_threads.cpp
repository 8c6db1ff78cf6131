/*
 * Counts this process's threads from /proc/self/task and polls until a count settles, because a
 * thread just joined can stay listed for a moment.
 */
#include "support/process_threads.h"

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace vostrel::test {

int threadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

int baselineThreadCount() {
  pid_t helper = 0;
  std::thread([&helper] { helper = gettid(); }).join();
  // The kernel lists a joined thread until it has finished leaving.
  const std::string entry = "/proc/self/task/" + std::to_string(helper);
  // A throwaway thread is joined first so lazily started helper threads exist, then the helper's
  // own entry is given up to a second to vanish.
  pollUntil([&] { return access(entry.c_str(), F_OK) != 0; }, std::chrono::seconds(1));
  return threadCount();
}

bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // Checks once more at the deadline, so a condition that came true during the last sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool threadCountSettlesAt(int count) {
  return pollUntil([count] { return threadCount() == count; }, std::chrono::seconds(1));
}

}  // namespace vostrel::test
