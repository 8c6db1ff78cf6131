/*
 * Compiles a locale with localedef into a private temporary directory, points LOCPATH at that
 * directory and switches one category to the new locale. The destructor puts the category back to
 * "C" and deletes the directory.
 */
#include "support/host_locale.h"

#include <stdlib.h>

#include <clocale>
#include <cstdlib>

namespace vostrel::test {

HostLocale::HostLocale(int category, const std::string& name, const std::string& charmap) : category_(category) {
  char pattern[] = "/tmp/vostrel-locale-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  directory_ = pattern;
  const std::string locale = name + "." + charmap;
  const std::string command =
      "localedef -i " + name + " -f " + charmap + " " + directory_ + "/" + locale + " >/dev/null 2>&1";
  // Any failure returns early and leaves active_ false, so a test can skip on hosts without
  // localedef.
  if (std::system(command.c_str()) != 0) return;
  setenv("LOCPATH", directory_.c_str(), 1);
  active_ = std::setlocale(category_, locale.c_str()) != nullptr;
}

HostLocale::~HostLocale() {
  std::setlocale(category_, "C");
  unsetenv("LOCPATH");
  if (!directory_.empty()) (void)!std::system(("rm -rf " + directory_).c_str());
}

}  // namespace vostrel::test
