// The contract between the program and its window module on Linux. GTK and
// WebKitGTK live in the module (lumaport-window.so), which the program loads
// only when a window opens: the terminal mode then never maps those
// libraries, which take more memory than the whole receiver.
#pragma once

#include <optional>
#include <string>

#include "webview.hpp"

namespace shell {

// The module's one entry point, with run_webview's meaning. Both sides are
// built together by the same compiler, so C++ types may cross.
using WindowModuleEntry = void (*)(const WindowSettings& settings, CallHandler& on_call, Tick& on_tick,
                                   Arriving& arriving, WindowEnd& end);

inline constexpr const char* window_module_file = "lumaport-window.so";
inline constexpr const char* window_module_entry = "lumaport_window_run";

}  // namespace shell
