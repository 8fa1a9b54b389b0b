// Where received files go.
#pragma once

#include <filesystem>

namespace shell {

// DROP_DIR when set, valid UTF-8 and not empty (used as is); otherwise the
// user's download folder (user_downloads) under USERPROFILE, else HOME,
// else ".". Creates nothing.
std::filesystem::path default_dir();

}  // namespace shell
