/*
 * Reads environment variables as UTF-8 text, adds the window engine's variables while remembering
 * which it added, and builds child environments without them. A start time captured during static
 * initialisation backs since_launch.
 */
#include "env.hpp"

#include <cstdlib>
#include <cstring>
#include <set>

extern char** environ;

#include "base/text.hpp"

namespace shell {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // Invalid UTF-8 is treated as unset, so callers fall back to their defaults.
  if (!server::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

namespace {

// The names this process added itself; written only before threads start.
std::set<std::string>& added() {
  static std::set<std::string> names;
  return names;
}

}  // namespace

void set_engine_environment(const std::vector<std::pair<std::string, std::string>>& settings) {
  for (const auto& [name, value] : settings) {
    if (std::getenv(name.c_str()) != nullptr) continue;  // the user's own choice stands
    // With overwrite 0 and the check above, a name is recorded only when this call created it.
    if (::setenv(name.c_str(), value.c_str(), 0) == 0) added().insert(name);
  }
}

std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    // Entries without '=' are kept; only a name recorded by set_engine_environment is dropped.
    if (equals != nullptr && added().contains(std::string(*entry, static_cast<std::size_t>(equals - *entry)))) continue;
    out.emplace_back(*entry);
  }
  return out;
}

namespace {
// Set while the program loads, before main runs.
const std::chrono::steady_clock::time_point launched = std::chrono::steady_clock::now();
}  // namespace

std::chrono::milliseconds since_launch() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - launched);
}

}  // namespace shell
