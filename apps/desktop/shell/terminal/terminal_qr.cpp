#include "terminal/terminal_qr.hpp"

namespace shell {

namespace {

constexpr int quiet_zone = 4;

}  // namespace

std::string draw_half_blocks(const qr::Grid& grid, bool colour) {
  const int t = grid.side + 2 * quiet_zone;
  // Dark at unit (x, y) of the whole drawing, quiet zone included.
  const auto dark = [&](int x, int y) {
    const int gx = x - quiet_zone;
    const int gy = y - quiet_zone;
    return gx >= 0 && gy >= 0 && gx < grid.side && gy < grid.side && grid.at(gx, gy);
  };
  std::string out;
  for (int y = 0; y < t; y += 2) {
    if (colour) out += "\x1b[30;107m";  // black on bright white
    for (int x = 0; x < t; ++x) {
      const bool top = dark(x, y);
      const bool bottom = y + 1 < t && dark(x, y + 1);
      out += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
    }
    if (colour) out += "\x1b[0m";
    out += '\n';
  }
  return out;
}

}  // namespace shell
