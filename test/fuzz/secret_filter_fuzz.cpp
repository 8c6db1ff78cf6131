// Secret names and redacted URLs against plain references: the matcher's
// one-pass search (contains-ignore-case) and lowered comparison
// (equals-ignore-case) answer as a plain search of lowered texts does, for
// names on either side of the lowered-name bound; a redacted URL keeps
// exactly the query parameters whose names do not match.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/secret_filter.h"
#include "fuzz_input.h"
#include "support/redaction_reference.h"

namespace {

using vostrel::fuzz::FuzzInput;
using vostrel::fuzz::require;

const char* const modes[] = {"contains-ignore-case", "contains", "equals-ignore-case", "equals"};

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool referenceMatches(int mode, const std::vector<std::string>& patterns, const std::string& name) {
  for (const std::string& pattern : patterns) {
    switch (mode) {
      case 0: if (!name.empty() && lowered(name).find(lowered(pattern)) != std::string::npos) return true; break;
      case 1: if (!name.empty() && name.find(pattern) != std::string::npos) return true; break;
      case 2: if (lowered(name) == lowered(pattern)) return true; break;
      default: if (name == pattern) return true; break;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const int mode = in.byte() % 4;
  std::vector<std::string> patterns;
  for (int count = in.byte() % 6; count > 0; --count) patterns.push_back(in.text());
  const vostrel::SecretFilter filter(modes[mode], patterns);
  for (int count = in.byte() % 8; count > 0; --count) {
    std::string name = in.text();
    // Names past the lowered-name bound take the other comparison.
    if (!name.empty() && name[0] == '*') name.insert(1, 120 + in.byte() % 16, 'k');
    require(filter.matches(name.data(), name.size()) == referenceMatches(mode, patterns, name), "secret name");
  }
  const std::string url = in.rest();
  // Redacted from a copy of exactly its size, so that a read past its end
  // is caught.
  const std::unique_ptr<char[]> exact(new char[url.size()]);
  if (!url.empty()) std::memcpy(exact.get(), url.data(), url.size());
  require(vostrel::redactQueryString(filter, exact.get(), url.size()) == vostrel::test::redactByName(filter, url),
          "redacted URL");
  return 0;
}
