/*
 * Chooses where received files go, preferring a non-empty DROP_DIR over the desktop's download
 * folder.
 */
#include "default_dir.hpp"

#include <string>

#include "desktop.hpp"
#include "env.hpp"

namespace shell {

std::filesystem::path default_dir() {
  if (auto drop = env_text("DROP_DIR"); drop && !drop->empty()) return *drop;
  // "." applies only when neither variable is set as valid UTF-8.
  std::string base = ".";
  if (auto profile = env_text("USERPROFILE")) {
    base = *profile;
  } else if (auto home = env_text("HOME")) {
    base = *home;
  }
  return user_downloads(base);
}

}  // namespace shell
