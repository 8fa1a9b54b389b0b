// Where received files go.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace shell {

// The user's download folder (user_downloads) under USERPROFILE, else HOME,
// else ".". Creates nothing.
std::filesystem::path downloads_dir();

// Where one run receives, from what the user said and where.
struct FolderSources {
  std::optional<std::filesystem::path> flag;  // --folder: used, and kept as the choice
  std::optional<std::string> drop_dir;        // DROP_DIR: used for this run only
  std::optional<std::string> kept;            // the choice kept in the settings, as written there
  std::filesystem::path home;                 // for "~" in a kept choice
  std::filesystem::path fallback;             // the download folder
};

struct FolderPlan {
  std::filesystem::path dir;  // where this run receives
  bool keep = false;          // to be kept as the choice (it came from --folder)
  // The kept choice, when it names no folder now (a stick not plugged in,
  // a folder deleted): the run receives in the fallback instead, says so,
  // and the choice stays for the next launch.
  std::optional<std::filesystem::path> missing;
};

// In this order: --folder (made absolute), a non-empty DROP_DIR (valid
// UTF-8, used as is), the kept
// choice when it is a folder now ("~/…" and relative choices are under
// `home`), the fallback. Looks at the disk only for the kept choice, and
// never creates it: a stick's mount point made again on the system disk
// would hide the files from the user.
FolderPlan plan_folder(const FolderSources& sources);

// The sources as this process finds them: DROP_DIR, the settings file, HOME.
FolderPlan plan_folder(std::optional<std::filesystem::path> flag);

// A folder as a person reads it: "~/Загрузки" under the home folder, the
// stick's name and path for a removable disk ("KINGSTON/Фото" under
// /media/<user>/, /run/media/<user>/ or /Volumes/), else the whole path.
std::string short_folder(const std::filesystem::path& dir, const std::filesystem::path& home);

// What the window and the terminal say about the folder.
std::string missing_folder_notice(const std::filesystem::path& missing, const std::filesystem::path& used,
                                  const std::filesystem::path& home);
std::string unwritable_folder_notice(const std::filesystem::path& dir, const std::filesystem::path& home);

// The user's home folder (HOME), empty when unknown.
std::filesystem::path home_dir();

// Where the user's settings file is, as a person reads it
// ("~/.config/lumaport/settings.conf").
std::string settings_location();

}  // namespace shell
