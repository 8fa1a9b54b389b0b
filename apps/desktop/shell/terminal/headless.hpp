// The terminal receiver: a receiving session without a window.
#pragma once

#include <filesystem>
#include <optional>

namespace shell {

struct HeadlessOptions {
  std::optional<std::filesystem::path> qr_svg;  // also keep the code as an SVG file here
};

// Starts a session on default_dir(), writes the session file, prints the
// pairing payload and the folder, reprints the payload at each rotation, and
// runs until SIGINT or SIGTERM. Returns the process exit status.
int run_headless(const HeadlessOptions& options);

}  // namespace shell
