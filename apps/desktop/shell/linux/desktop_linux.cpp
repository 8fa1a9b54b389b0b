// Linux and other XDG desktops: the user-directories file, xdg-open.
#include <fstream>
#include <sstream>

#include "desktop.hpp"
#include "env.hpp"
#include "xdg_user_dirs.hpp"

namespace shell {

std::filesystem::path user_downloads(const std::filesystem::path& home) {
  std::filesystem::path config = home / ".config";
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && xdg->starts_with("/")) config = *xdg;
  std::ifstream in(config / "user-dirs.dirs", std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (auto dir = xdg_download_dir(text.str(), home)) return *dir;
  }
  return home / "Downloads";
}

const char* opener_program() { return "xdg-open"; }

}  // namespace shell
