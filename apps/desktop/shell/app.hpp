// The desktop application: the window, its state and its commands.
#pragma once

namespace shell {

// Process entry for the window: TLS initialised once, AppState on the
// default folder, the commands, then the UI loop until the window
// closes. Returns the exit status: 0, 101 when the application context
// cannot be built, 1 when the window cannot start ("ошибка запуска").
int run_app();

}  // namespace shell
