#include "env.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace shell {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!server::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace shell
