// Reading configuration from the environment.
#pragma once

#include <optional>
#include <string>

namespace shell {

// The variable's value when it is set and valid UTF-8 (an empty value counts
// as set); nothing otherwise.
std::optional<std::string> env_text(const char* name);

}  // namespace shell
