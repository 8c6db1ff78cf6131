#pragma once

#include <string>

#include "support/temp_file.h"

namespace vostrel::test {

// A routing-table fixture in a temporary file of its own, removed with the
// object.
class RouteFile : public TempFile {
 public:
  using TempFile::TempFile;

  static constexpr const char* header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // One route line; gateway as the kernel writes it (little-endian hex).
  static std::string line(const std::string& destination, const std::string& gateway) {
    return "eth0\t" + destination + "\t" + gateway + "\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  }
};

}  // namespace vostrel::test
