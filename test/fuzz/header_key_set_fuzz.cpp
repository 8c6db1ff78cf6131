// The header names the agent asks to capture, looked up as request headers
// come: the set answers as a plain case-insensitive search of the names
// does, with a handful of names (compared one by one) and with many (binary
// search), for names taken from the set and for any others.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "tracing/header_key_set.h"

namespace {

using vostrel::fuzz::FuzzInput;
using vostrel::fuzz::require;

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void check(const vostrel::HeaderKeySet& set, const std::vector<std::string>& names, const std::string& probe) {
  bool expected = false;
  for (const std::string& name : names) expected = expected || lowered(name) == lowered(probe);
  const std::string* found = set.find(probe);
  require((found != nullptr) == expected, "found as a plain search finds it");
  if (found != nullptr) require(*found == lowered(probe), "the stored name in lower case");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  std::vector<std::string> names;
  // Up to 31 names: either side of the switch to binary search.
  for (int count = in.byte() % 32; count > 0; --count) {
    std::string name = in.text();
    // Long names too, which share one length bit.
    if (!name.empty() && name[0] == '*') name.append(static_cast<std::size_t>(60 + in.byte() % 8), 'x');
    names.push_back(name);
  }
  const vostrel::HeaderKeySet set(names);
  require(set.names().size() == names.size(), "every name kept");
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Each name in another case.
    std::string probe = names[i];
    for (std::size_t j = 0; j < probe.size(); ++j) {
      if ((j + i) % 2 == 0 && probe[j] >= 'a' && probe[j] <= 'z') probe[j] = static_cast<char>(probe[j] - 'a' + 'A');
    }
    check(set, names, probe);
  }
  while (true) {
    const std::string probe = in.text();
    check(set, names, probe);
    if (probe.empty()) break;
  }
  return 0;
}
