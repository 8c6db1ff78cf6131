#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace vostrel::test {

// A file of its own under /tmp holding content, removed with the object.
// The path is empty when no file could be made.
class TempFile {
 public:
  explicit TempFile(const std::string& content = "") {
    char pattern[] = "/tmp/vostrel-file-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) return;
    close(fd);
    path_ = pattern;
    write(content);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) std::remove(path_.c_str());
  }

  const std::string& path() const { return path_; }
  // Replaces the content, in place.
  void write(const std::string& content) const {
    if (!path_.empty()) std::ofstream(path_) << content;
  }

 private:
  std::string path_;
};

}  // namespace vostrel::test
