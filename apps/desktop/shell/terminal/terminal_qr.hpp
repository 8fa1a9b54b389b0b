// The pairing code drawn in a terminal with Unicode half blocks.
#pragma once

#include <string>

#include "session/qr.hpp"

namespace shell {

// Two modules per character cell (upper and lower half), quiet zone of 4
// included, one line per two module rows, each line ending in "\n". With
// `colour`, every cell sets black on white explicitly so the code stays dark
// on light whatever the terminal's own colours; without it, dark modules are
// the drawn halves.
std::string draw_half_blocks(const qr::Grid& grid, bool colour);

}  // namespace shell
