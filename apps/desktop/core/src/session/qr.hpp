// QR codes for the pairing payload: the module grid and its SVG drawing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace qr {

// The encoder's "data too long" error text, for a text beyond version 40-M.
inline constexpr std::string_view data_too_long = "data too long";

// A symbol's modules, row-major, true for dark. Invariant: dark.size() == side * side.
struct Grid {
  int side = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * side + x]; }
};

// Encodes the text's bytes at error-correction level M (never boosted) in the
// smallest normal version that holds them, with automatic segmentation (byte
// mode for text holding NUL). Fails with data_too_long.
server::Result<Grid> encode(std::string_view text);

// The SVG document for a grid: quiet zone 4, module edge ceil(320 / t) for t
// modules across, one "M{x} {y}h{s}v{s}H{x}V{y}" subpath per dark module, no
// line breaks. Same grid, same bytes.
std::string svg_document(const Grid& grid);

// encode() then svg_document(); the caller owns the returned document.
server::Result<std::string> svg(std::string_view text);

}  // namespace qr
