// Reading configuration from the environment.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell {

// The variable's value when it is set and valid UTF-8 (an empty value counts
// as set); nothing otherwise.
std::optional<std::string> env_text(const char* name);

// Settings of the window's engine that it reads from the environment when
// it starts (window_engine_environment(), desktop.hpp): each is set unless
// the user set it already, and remembered. Call in main before any thread
// starts; setenv is not safe beside threads that read the environment.
void set_engine_environment(const std::vector<std::pair<std::string, std::string>>& settings);

// The environment a program the app launches gets ("NAME=value" each):
// this process's, without what set_engine_environment added, so a file
// manager started from the window runs as the user's own would.
std::vector<std::string> child_environment();

// How long this process has run (from before main).
std::chrono::milliseconds since_launch();

}  // namespace shell
