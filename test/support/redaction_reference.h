#pragma once

#include <string>

#include "agent/secret_filter.h"

namespace vostrel::test {

// URL redaction at its plainest, the reference the one-pass redaction is
// held to: split the query into parameters (they end at "&" or ";", the
// query at "#"), match each name (up to its "=") on its own, rebuild.
inline std::string redactByName(const SecretFilter& filter, const std::string& url) {
  const std::size_t question = url.find('?');
  if (question == std::string::npos) return url;
  const std::size_t hash = url.find('#', question);
  const std::size_t queryEnd = hash == std::string::npos ? url.size() : hash;
  std::string out = url.substr(0, question);
  bool first = true;
  char separator = '?';
  for (std::size_t start = question + 1;;) {
    std::size_t end = url.find_first_of("&;", start);
    if (end == std::string::npos || end > queryEnd) end = queryEnd;
    const std::string parameter = url.substr(start, end - start);
    const std::string name = parameter.substr(0, parameter.find('='));
    if (!filter.matches(name.data(), name.size())) {
      out += first ? '?' : separator;
      out += parameter;
      first = false;
    }
    if (end == queryEnd) break;
    separator = url[end];
    start = end + 1;
  }
  return out + url.substr(queryEnd);
}

}  // namespace vostrel::test
