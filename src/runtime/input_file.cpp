#include "runtime/input_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace vostrel {

InputFile::InputFile(const std::string& path) : stream_(nullptr) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer;
  try {
    buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in);
  } catch (...) {
    close(fd);
    throw;
  }
  // The buffer closes only a descriptor it managed to open a stream on.
  if (!buffer->is_open()) {
    close(fd);
    return;
  }
  buffer_ = std::move(buffer);
  stream_.rdbuf(buffer_.get());
}

}  // namespace vostrel
