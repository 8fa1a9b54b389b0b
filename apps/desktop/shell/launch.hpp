// Opening a folder or a link in the user's default application.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>
#include <string>

namespace shell {

// Starts `program argument` without leaving a zombie behind (the program is
// reparented to init). It inherits standard input, output and error only.
// False when it could not be started, or ended with a failure within its
// first two seconds (xdg-open with no application for a folder); a program
// still running then counts as started. Blocks up to those two seconds:
// never call it on the UI thread.
bool launch_detached(const std::string& program, const std::string& argument);
bool launch_detached(const std::vector<std::string>& command);

// What the commands use to open things (false: it could not be opened);
// tests substitute a recorder.
using Opener = std::function<bool(const std::string& target)>;
Opener system_opener();

// Shows a received file in the file manager, selected (see desktop.hpp);
// tests substitute a recorder.
using Revealer = std::function<bool(const std::filesystem::path& file)>;
Revealer system_revealer();

}  // namespace shell
