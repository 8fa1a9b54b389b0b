// The user's download folder, as the desktop names it. One file per platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The download folder for the user whose home is `home`: on Linux the XDG
// user directory (XDG_DOWNLOAD_DIR in $XDG_CONFIG_HOME/user-dirs.dirs, so
// "~/Загрузки" on a Russian desktop), else `home`/Downloads; on macOS
// `home`/Downloads.
std::filesystem::path user_downloads(const std::filesystem::path& home);

// XDG_DOWNLOAD_DIR from the text of a user-dirs.dirs file: a quoted value,
// "$HOME/…" (expanded to `home`) or an absolute path, backslash escapes
// undone. Nothing when the key is absent, malformed, relative, or names the
// home folder itself (the way that file turns a directory off).
std::optional<std::filesystem::path> xdg_download_dir(std::string_view user_dirs, const std::filesystem::path& home);

}  // namespace shell
