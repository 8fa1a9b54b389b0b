// The desktop application: the window, its state and its commands.
#pragma once

#include <cstdint>
#include <optional>

#include "places/default_dir.hpp"

namespace shell {

// Process entry for the window: TLS initialised once, AppState on the
// planned folder (a kept folder found missing is said in the window), the commands, then the UI loop until the window
// closes. Returns the exit status: 0 (also when the application was
// already running and its window was brought forward instead), 101 when
// the application context cannot be built, 1 when the window cannot start
// ("ошибка запуска"). Returns nothing when the display cannot be opened
// (a DISPLAY left over from an SSH session, say), after one line saying
// so: the caller then receives in the terminal.
std::optional<int> run_app(const FolderPlan& folder, std::optional<std::uint16_t> pinned_port);

}  // namespace shell
