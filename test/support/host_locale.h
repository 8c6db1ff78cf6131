#pragma once

#include <string>

namespace vostrel::test {

// Sets one locale category of the process, as a host (or a module it loads)
// may do, to a locale compiled for the test from Debian's locales package:
// machines often carry only "C". Restores "C" when destroyed.
class HostLocale {
 public:
  // name: a locale source such as "de_DE"; charmap: such as "UTF-8".
  HostLocale(int category, const std::string& name, const std::string& charmap);
  HostLocale(const HostLocale&) = delete;
  HostLocale& operator=(const HostLocale&) = delete;
  ~HostLocale();

  // Whether the locale could be compiled and set.
  bool active() const { return active_; }

 private:
  int category_;
  std::string directory_;
  bool active_ = false;
};

}  // namespace vostrel::test
