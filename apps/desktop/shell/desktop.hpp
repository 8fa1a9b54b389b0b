// What the desktop around the application provides: its download folder and
// its opener. One file per platform (linux/desktop_linux.cpp, mac/desktop_mac.cpp).
#pragma once

#include <filesystem>

namespace shell {

// The download folder for the user whose home is `home`: on Linux the XDG
// user directory (XDG_DOWNLOAD_DIR in $XDG_CONFIG_HOME/user-dirs.dirs, so
// "~/Загрузки" on a Russian desktop), else `home`/Downloads; on macOS
// `home`/Downloads.
std::filesystem::path user_downloads(const std::filesystem::path& home);

// The program that opens a folder or a link in the user's default
// application: "xdg-open" on Linux, "open" on macOS.
const char* opener_program();

}  // namespace shell
