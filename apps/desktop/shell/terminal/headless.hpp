// The terminal receiver: a receiving session without a window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>


#include "places/default_dir.hpp"

namespace shell {

struct HeadlessOptions {
  std::optional<std::filesystem::path> qr_svg;  // also keep the code as an SVG file here
  FolderPlan folder;                            // where files go (plan_folder)
  std::optional<std::uint16_t> pinned_port;     // --port: this port or no session
};

// Starts a session in the planned folder, writes the session file, prints the
// pairing payload and the folder, reprints the payload at each rotation, and
// runs until SIGINT or SIGTERM. Returns the process exit status.
int run_headless(const HeadlessOptions& options);

}  // namespace shell
