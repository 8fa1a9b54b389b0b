// Opening a folder or a link in the user's default application.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>
#include <string>

namespace shell {

// Starts `program argument` without waiting for it and without leaving a
// zombie behind (the program is reparented to init). It inherits standard
// input, output and error only. Failures are ignored.
void launch_detached(const std::string& program, const std::string& argument);
void launch_detached(const std::vector<std::string>& command);

// What the commands use to open things; tests substitute a recorder.
using Opener = std::function<void(const std::string& target)>;
Opener system_opener();

// Shows a received file in the file manager, selected (see desktop.hpp);
// tests substitute a recorder.
using Revealer = std::function<void(const std::filesystem::path& file)>;
Revealer system_revealer();

}  // namespace shell
