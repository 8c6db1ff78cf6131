#pragma once

#include <chrono>
#include <functional>

namespace vostrel::test {

// Threads of this process right now (entries of /proc/self/task). A thread
// just joined may still be listed for a moment: poll for a count after a join.
int threadCount();

// threadCount() once the helper threads that a sanitizer starts with the
// first thread of the process exist, so that later counts differ only by
// the threads the test made.
int baselineThreadCount();

// Polls condition every millisecond until it holds or the timeout passes;
// returns its last result.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Whether threadCount() reaches count within a second: a thread just joined
// may still be listed for a moment.
bool threadCountSettlesAt(int count);

}  // namespace vostrel::test
