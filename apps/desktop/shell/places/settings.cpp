#include "places/settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <cerrno>
#include <vector>

#include "base/file_io.hpp"
#include "desktop.hpp"
#include "env.hpp"

namespace shell {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The key a line sets, or nothing for a blank line, a comment or a line
// without "=".
std::optional<std::string_view> key_of(std::string_view line) {
  const std::string_view body = trimmed(line);
  if (body.empty() || body.front() == '#') return std::nullopt;
  const auto equals = body.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return trimmed(body.substr(0, equals));
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

}  // namespace

std::optional<std::string> settings_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  for (const auto line : lines_of(text)) {
    if (key_of(line) != key) continue;
    found = std::string(trimmed(trimmed(line).substr(trimmed(line).find('=') + 1)));
  }
  return found;
}

std::string with_setting(std::string_view text, std::string_view key, std::string_view value) {
  std::string out;
  bool written = false;
  for (const auto line : lines_of(text)) {
    if (key_of(line) == key) {
      if (written) continue;
      written = true;
      out.append(key).append("=").append(value).append("\n");
    } else {
      out.append(line).append("\n");
    }
  }
  if (!written) out.append(key).append("=").append(value).append("\n");
  return out;
}

std::optional<std::filesystem::path> SettingsFile::user_file() {
  const auto home = env_text("HOME");
  if (!home || home->empty()) return std::nullopt;
  return settings_dir(*home) / "settings.conf";
}


std::optional<std::string> SettingsFile::get(std::string_view key) const {
  if (!file_) return std::nullopt;
  std::ifstream in(*file_, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return settings_value(text.str(), key);
}

namespace {

// One writer at a time, across threads and processes (two receivers, a
// folder choice and a port kept at once): an exclusive lock on a file
// beside the settings, held for the read, the change and the replace.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& settings)
      : fd_(::open((settings.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~WriteLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets go of the lock
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  int fd_;
};

}  // namespace

bool SettingsFile::set(std::string_view key, std::string_view value) const {
  if (!file_ || value.find_first_of("\r\n") != std::string_view::npos) return false;
  std::error_code ec;
  std::filesystem::create_directories(file_->parent_path(), ec);
  // Without the lock (a folder that takes no lock file) the write still
  // happens, as before.
  const WriteLock lock(*file_);
  std::string text;
  if (std::ifstream in(*file_, std::ios::binary); in) {
    std::ostringstream read;
    read << in.rdbuf();
    text = read.str();
  } else {
    text = "# Lumaport: настройки. Можно править, пока Lumaport закрыт.\n";
  }
  return server::write_private_file(*file_, with_setting(text, key, value));
}

}  // namespace shell
