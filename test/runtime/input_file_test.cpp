#include "runtime/input_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "support/descriptors.h"

namespace vostrel {
namespace {

TEST(InputFile, ReadsLinesOnADescriptorClosedOnExec) {
  char path[] = "/tmp/vostrel-input-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "first\nsecond";
  const auto before = test::inheritableDescriptors();
  {
    InputFile file(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(test::inheritableDescriptors(), before);
    std::string line;
    ASSERT_TRUE(std::getline(file.stream(), line));
    EXPECT_EQ(line, "first");
    ASSERT_TRUE(std::getline(file.stream(), line));
    EXPECT_EQ(line, "second");
    EXPECT_FALSE(std::getline(file.stream(), line));
  }
  std::remove(path);
}

TEST(InputFile, MissingFileIsFalseWithItsErrno) {
  errno = 0;
  InputFile file("/nonexistent/vostrel-input");
  EXPECT_FALSE(file);
  EXPECT_EQ(errno, ENOENT);
  std::string line;
  EXPECT_FALSE(std::getline(file.stream(), line));
}

}  // namespace
}  // namespace vostrel
