// The user's settings, kept between launches in a file a person can read
// and edit: "settings.conf" in settings_dir() (desktop.hpp). One "key=value"
// per line; blank lines, "#" comments and keys this version does not know
// are kept as they are when a value is changed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The value of `key` in a settings text (the last line that sets it wins),
// spaces around the key and the value trimmed; nothing when no line sets it.
std::optional<std::string> settings_value(std::string_view text, std::string_view key);

// The text with `key` set to `value`: the first line that sets it is
// rewritten, later ones dropped, and a new line added at the end when none
// did. Every other line stays.
std::string with_setting(std::string_view text, std::string_view key, std::string_view value);

class SettingsFile {
 public:
  // The user's own file (settings_dir() / "settings.conf"); none when the
  // home folder is unknown.
  static std::optional<std::filesystem::path> user_file();

  explicit SettingsFile(std::optional<std::filesystem::path> file = user_file()) : file_(std::move(file)) {}

  // Read from the file each time, so an edit made meanwhile counts.
  std::optional<std::string> get(std::string_view key) const;

  // Sets and writes the file whole (the folder made if missing), under a
  // lock (settings.conf.lock beside it) that one writer holds at a time
  // across threads and processes, so no change is lost; a value with a
  // line break cannot be kept. False when nothing was written.
  bool set(std::string_view key, std::string_view value) const;

  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  std::optional<std::filesystem::path> file_;
};

}  // namespace shell
