#include "support/descriptors.h"

#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>

namespace vostrel::test {

namespace {

// The open descriptors whose descriptor flags pass keep; the directory's own
// descriptor is left out.
template <class Keep>
std::set<int> descriptorsWhere(Keep keep) {
  std::set<int> found;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return found;
  const int own = dirfd(directory);
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    const int flags = fcntl(fd, F_GETFD);
    if (fd != own && flags >= 0 && keep(flags)) found.insert(fd);
  }
  closedir(directory);
  return found;
}

}  // namespace

std::set<int> openDescriptors() {
  return descriptorsWhere([](int) { return true; });
}

std::set<int> inheritableDescriptors() {
  return descriptorsWhere([](int flags) { return (flags & FD_CLOEXEC) == 0; });
}

}  // namespace vostrel::test
