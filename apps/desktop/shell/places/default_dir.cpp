/*
 * Decides where a run receives files and how folders are shown to the user. plan_folder weighs
 * --folder, DROP_DIR, the kept settings value and the download folder in turn. The one-argument
 * form gathers those from the environment and the settings file, then defers to the other form.
 * short_folder uses below to shorten paths under mount points and the home folder, and the notice
 * builders and settings_location rely on it.
 */
#include "places/default_dir.hpp"

#include <string>

#include "desktop.hpp"
#include "env.hpp"
#include "places/settings.hpp"

namespace shell {

std::filesystem::path downloads_dir() {
  std::string base = ".";
  // USERPROFILE is looked at before HOME; with neither, the download folder is taken under the
  // current directory ".".
  if (auto profile = env_text("USERPROFILE")) {
    base = *profile;
  } else if (auto home = env_text("HOME")) {
    base = *home;
  }
  return user_downloads(base);
}

std::filesystem::path home_dir() {
  const auto home = env_text("HOME");
  return home ? std::filesystem::path(*home) : std::filesystem::path();
}

namespace {

// "~" is the home folder itself. "~/Фото" and a relative "Фото" both become home/Фото, and an
// absolute path is kept as written.
std::filesystem::path kept_path(const std::string& kept, const std::filesystem::path& home) {
  if (kept == "~") return home;
  if (kept.starts_with("~/")) return home / kept.substr(2);
  const std::filesystem::path path(kept);
  return path.is_absolute() ? path : home / path;
}

// `dir` below `base`: the rest of the path, or nothing.
std::optional<std::filesystem::path> below(const std::filesystem::path& dir, const std::filesystem::path& base) {
  if (base.empty() || !base.is_absolute()) return std::nullopt;
  auto d = dir.begin();
  // Elements are compared one by one. For example, below("/media/u/KINGSTON/Фото", "/media") gives
  // "u/KINGSTON/Фото", and a `dir` equal to `base` gives an empty path, which callers read as the
  // base itself.
  for (auto b = base.begin(); b != base.end(); ++b, ++d) {
    if (b->empty()) continue;  // a trailing separator
    if (d == dir.end() || *d != *b) return std::nullopt;
  }
  std::filesystem::path rest;
  for (; d != dir.end(); ++d) {
    if (!d->empty()) rest /= *d;
  }
  return rest;
}

}  // namespace

FolderPlan plan_folder(const FolderSources& sources) {
  if (sources.flag) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(*sources.flag, ec);
    // When absolute() fails, the flag is used as given, and it is still marked to be kept.
    return {ec ? *sources.flag : absolute, true, std::nullopt};
  }
  if (sources.drop_dir && !sources.drop_dir->empty()) return {*sources.drop_dir, false, std::nullopt};
  if (sources.kept && !sources.kept->empty()) {
    const auto kept = kept_path(*sources.kept, sources.home);
    std::error_code ec;
    if (std::filesystem::is_directory(kept, ec)) return {kept, false, std::nullopt};
    // A kept choice that is not a folder now sends this run to the fallback and reports the kept
    // path in missing.
    return {sources.fallback, false, kept};
  }
  return {sources.fallback, false, std::nullopt};
}

FolderPlan plan_folder(std::optional<std::filesystem::path> flag) {
  FolderSources sources;
  sources.flag = std::move(flag);
  sources.drop_dir = env_text("DROP_DIR");
  sources.kept = SettingsFile().get("folder");
  sources.home = home_dir();
  sources.fallback = downloads_dir();
  return plan_folder(sources);
}

std::string short_folder(const std::filesystem::path& dir, const std::filesystem::path& home) {
  const std::filesystem::path path = dir.lexically_normal();
  // A removable disk by its name: /media/<user>/<NAME>, /run/media/<user>/<NAME>, /Volumes/<NAME>.
  for (const auto& [mounts, skip] : {std::pair<const char*, int>{"/media", 1}, {"/run/media", 1}, {"/Volumes", 0}}) {
    auto rest = below(path, mounts);
    // The mount point itself, or /media/<user> with no disk name after it, is not shortened here
    // and falls through to the home and whole-path cases.
    if (!rest || rest->empty()) continue;
    auto part = rest->begin();
    for (int i = 0; i < skip && part != rest->end(); ++i) ++part;
    if (part == rest->end()) continue;
    std::filesystem::path shown;
    for (; part != rest->end(); ++part) shown /= *part;
    return shown.string();
  }
  if (auto rest = below(path, home.lexically_normal())) {
    return rest->empty() ? std::string("~") : "~/" + rest->string();
  }
  return path.string();
}

std::string missing_folder_notice(const std::filesystem::path& missing, const std::filesystem::path& used,
                                  const std::filesystem::path& home) {
  return "Папка " + short_folder(missing, home) + " недоступна: файлы сохраняются в " + short_folder(used, home);
}

std::string unwritable_folder_notice(const std::filesystem::path& dir, const std::filesystem::path& home) {
  return "В папку " + short_folder(dir, home) + " нельзя записать: выберите другую";
}

std::string settings_location() {
  const auto file = SettingsFile::user_file();
  return file ? short_folder(*file, home_dir()) : std::string("настройки не сохраняются: HOME не задан");
}

}  // namespace shell
