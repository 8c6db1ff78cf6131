/*
 * Checks that InputFile reads a file's lines on a descriptor not inherited across exec, and that a
 * missing file tests false, keeps ENOENT in errno and yields no lines.
 */
#include "runtime/input_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/descriptors.h"
#include "support/temp_file.h"

namespace vostrel {
namespace {

TEST(InputFile, ReadsLinesOnADescriptorClosedOnExec) {
  const test::TempFile text("first\nsecond");
  ASSERT_FALSE(text.path().empty());
  // Taken before opening so any new inheritable descriptor shows up as a difference.
  const auto before = test::inheritableDescriptors();
  {
    InputFile file(text.path());
    ASSERT_TRUE(file);
    EXPECT_EQ(test::inheritableDescriptors(), before);
    std::string line;
    ASSERT_TRUE(std::getline(file.stream(), line));
    EXPECT_EQ(line, "first");
    // The text has no final newline, yet "second" still comes back as a line.
    ASSERT_TRUE(std::getline(file.stream(), line));
    EXPECT_EQ(line, "second");
    EXPECT_FALSE(std::getline(file.stream(), line));
  }
}

TEST(InputFile, MissingFileIsFalseWithItsErrno) {
  // Cleared so ENOENT can only come from the failed open.
  errno = 0;
  InputFile file("/nonexistent/vostrel-input");
  EXPECT_FALSE(file);
  EXPECT_EQ(errno, ENOENT);
  std::string line;
  EXPECT_FALSE(std::getline(file.stream(), line));
}

}  // namespace
}  // namespace vostrel
