#include "runtime/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vostrel {

void openMissingStandardDescriptors() noexcept {
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
    // Not close-on-exec: it stands for the host's own, which its children
    // inherit. The lowest free number is this one, unless another thread
    // has just taken it.
    const int opened = open("/dev/null", O_RDWR);
    if (opened < 0) return;
    if (opened != descriptor) close(opened);
  }
}

}  // namespace vostrel
