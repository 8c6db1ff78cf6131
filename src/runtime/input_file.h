#pragma once

#include <ext/stdio_filebuf.h>

#include <istream>
#include <memory>
#include <string>

namespace vostrel {

// A file read through an istream, opened close-on-exec. The loop thread reads
// /proc while host threads may fork and exec, and std::ifstream cannot ask
// for the flag: the exec'd program would inherit the descriptor.
class InputFile {
 public:
  // Check the result with operator bool; errno tells why opening failed.
  explicit InputFile(const std::string& path);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  explicit operator bool() const noexcept { return buffer_ != nullptr; }
  std::istream& stream() noexcept { return stream_; }

 private:
  // Owns and closes the descriptor.
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
  std::istream stream_;
};

}  // namespace vostrel
