#pragma once

#include <set>

namespace vostrel::test {

// The descriptors this process has open.
std::set<int> openDescriptors();

// The descriptors of this process that a program it execs would inherit
// (FD_CLOEXEC not set).
std::set<int> inheritableDescriptors();

}  // namespace vostrel::test
