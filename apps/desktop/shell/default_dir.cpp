#include "default_dir.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "text.hpp"

namespace shell {

namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (server::text::lossy_utf8(text) != text) return std::nullopt;
  return text;
}

}  // namespace

std::filesystem::path default_dir() {
  if (auto drop = env_text("DROP_DIR"); drop && !drop->empty()) return *drop;
  std::string base = ".";
  if (auto profile = env_text("USERPROFILE")) {
    base = *profile;
  } else if (auto home = env_text("HOME")) {
    base = *home;
  }
  return std::filesystem::path(base) / "Downloads";
}

}  // namespace shell
