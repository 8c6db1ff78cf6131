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
  // One route line; gateway and mask as the kernel writes them
  // (little-endian hex).
  static std::string line(const std::string& destination, const std::string& gateway,
                          const std::string& mask = "00000000") {
    return "eth0\t" + destination + "\t" + gateway + "\t0003\t0\t0\t0\t" + mask + "\t0\t0\t0\n";
  }
};

}  // namespace vostrel::test
