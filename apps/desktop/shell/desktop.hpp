// What the desktop around the application provides: its download folder,
// its opener and its file manager. One file per platform (linux/desktop_linux.cpp, mac/desktop_mac.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace shell {

// The download folder for the user whose home is `home`: on Linux the XDG
// user directory (XDG_DOWNLOAD_DIR in $XDG_CONFIG_HOME/user-dirs.dirs, so
// "~/Загрузки" on a Russian desktop), else `home`/Downloads; on macOS
// `home`/Downloads.
std::filesystem::path user_downloads(const std::filesystem::path& home);

// Where the user's settings are kept: on Linux $XDG_CONFIG_HOME/lumaport
// (~/.config/lumaport when that is unset or not absolute), on macOS
// `home`/Library/Application Support/Lumaport.
std::filesystem::path settings_dir(const std::filesystem::path& home);

// The program that opens a folder or a link in the user's default
// application: "xdg-open" on Linux, "open" on macOS.
const char* opener_program();

// Asks the file manager to show `file` selected in its folder: on Linux the
// desktop's org.freedesktop.FileManager1 service over D-Bus (Nautilus,
// Dolphin, Nemo, Caja, Thunar…), on macOS the Finder (`open -R`). False
// when no file manager answered; blocks up to a few seconds, so never call
// it on the UI thread.
bool reveal_in_file_manager(const std::filesystem::path& file);

// Settings the window's engine reads from the environment, for a page as
// small and still as ours: on Linux no GL in GDK or WebKit's DMA-BUF
// renderer (the window paints in software anyway) and no JavaScript JIT
// (a countdown needs none), which together save about 14 MiB; none on macOS.
std::vector<std::pair<std::string, std::string>> window_engine_environment();

}  // namespace shell
