/*
 * Scans the text of a user-dirs file line by line for XDG_DOWNLOAD_DIR. Each matching line needs a
 * quoted value, which is unescaped and then resolved under `home` or taken as absolute. The last
 * usable line wins, and a value naming home itself clears any earlier result.
 */
#include "places/xdg_user_dirs.hpp"

#include <string>

namespace shell {

std::optional<std::filesystem::path> xdg_download_dir(std::string_view user_dirs, const std::filesystem::path& home) {
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
  std::optional<std::filesystem::path> found;
  while (!user_dirs.empty()) {
    const auto end = user_dirs.find('\n');
    std::string_view line = user_dirs.substr(0, end);
    user_dirs = end == std::string_view::npos ? std::string_view{} : user_dirs.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    std::string value;
    for (std::size_t i = 1; i + 1 < line.size(); ++i) {
      // A backslash is dropped and the next character kept, so "a\"b" gives a"b; a backslash just
      // before the closing quote is kept as it stands.
      if (line[i] == '\\' && i + 2 < line.size()) ++i;
      value.push_back(line[i]);
    }
    std::filesystem::path path;
    if (value.starts_with("$HOME")) {
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;  // "$HOMEX" is not a path under home
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      if (rest.empty()) {
        found.reset();  // the home folder itself: the directory is turned off
        continue;
      }
      path = home / rest;
    } else if (value.starts_with("/")) {
      path = value;
    } else {
      continue;
    }
    found = path;  // a later line wins, as when the shell sources the file
  }
  return found;
}

}  // namespace shell
