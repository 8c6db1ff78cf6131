#include "support/descriptors.h"

#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>

namespace vostrel::test {

std::set<int> inheritableDescriptors() {
  std::set<int> found;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return found;
  const int own = dirfd(directory);
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    const int flags = fcntl(fd, F_GETFD);
    if (fd != own && flags >= 0 && (flags & FD_CLOEXEC) == 0) found.insert(fd);
  }
  closedir(directory);
  return found;
}

}  // namespace vostrel::test
