// The XDG user-directories file (~/.config/user-dirs.dirs), read as text.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace shell {

// XDG_DOWNLOAD_DIR from the text of a user-dirs.dirs file: a quoted value,
// "$HOME/…" (expanded to `home`) or an absolute path, backslash escapes
// undone. Nothing when the key is absent, malformed, relative, or names the
// home folder itself (the way that file turns a directory off).
std::optional<std::filesystem::path> xdg_download_dir(std::string_view user_dirs, const std::filesystem::path& home);

}  // namespace shell
