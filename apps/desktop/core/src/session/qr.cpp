/*
 * Turns text into a QR module grid through qrcodegen and draws that grid as one SVG path. encode()
 * picks the segments, asks for the smallest version at level M, and copies the modules row by row.
 * svg_document() scales each module so the picture is at least 320 pixels across. svg() chains the
 * two and passes encode()'s error through unchanged.
 */
#include "session/qr.hpp"

#include <qrcodegen/qrcodegen.hpp>

#include <charconv>

namespace qr {

namespace {

constexpr int quiet_zone = 4;
constexpr int min_side_px = 320;

// Appends a non-negative integer without going through a stream or locale.
void append_number(std::string& out, int value) {
  // Twelve bytes hold the decimal digits and sign of any 32-bit int.
  char buffer[12];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

}  // namespace

server::Result<Grid> encode(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  try {
    std::vector<QrSegment> segments;
    if (text.find('\0') == std::string_view::npos) {
      segments = QrSegment::makeSegments(std::string(text).c_str());
    } else {
      // The segmenter reads a C string; text with NUL goes as plain bytes.
      segments.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
    }
    // Versions 1 to 40, the mask chosen automatically (-1), and false keeps the error-correction
    // level from being raised.
    const QrCode code = QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    Grid grid;
    grid.side = code.getSize();
    // Sized before the loop so that Grid's side * side invariant holds for at().
    grid.dark.resize(static_cast<std::size_t>(grid.side) * grid.side);
    for (int y = 0; y < grid.side; ++y) {
      for (int x = 0; x < grid.side; ++x) grid.dark[static_cast<std::size_t>(y) * grid.side + x] = code.getModule(x, y);
    }
    return grid;
  } catch (const qrcodegen::data_too_long&) {
    return server::Error{std::string(data_too_long)};
  }
}

std::string svg_document(const Grid& grid) {
  const int t = grid.side + 2 * quiet_zone;
  // Ceiling division: a version-3 symbol has side 29, so t = 37, s = (37 + 319) / 37 = 9 and w =
  // 333.
  const int s = std::max(1, (t + min_side_px - 1) / t);
  const int w = t * s;

  std::string out;
  out.reserve(300 + grid.dark.size() * 12);
  std::string w_text;
  append_number(w_text, w);
  out += R"(<?xml version="1.0" standalone="yes"?>)";
  out += R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + w_text + R"(" height=")" + w_text +
         R"(" viewBox="0 0 )" + w_text + " " + w_text + R"(" shape-rendering="crispEdges">)";
  out += R"(<rect x="0" y="0" width=")" + w_text + R"(" height=")" + w_text + R"(" fill="#ffffff"/>)";
  out += R"(<path fill="#0f172a" d=")";
  const auto put = [&out](char command, int value) {
    out += command;
    append_number(out, value);
  };
  for (int y = 0; y < grid.side; ++y) {
    for (int x = 0; x < grid.side; ++x) {
      // Light modules add nothing; the white rectangle behind the path shows through.
      if (!grid.at(x, y)) continue;
      const int px = (x + quiet_zone) * s;
      const int py = (y + quiet_zone) * s;
      // "M{x} {y}h{s}v{s}H{x}V{y}": one closed square per dark module.
      put('M', px);
      put(' ', py);
      put('h', s);
      put('v', s);
      put('H', px);
      put('V', py);
    }
  }
  out += R"("/></svg>)";
  return out;
}

server::Result<std::string> svg(std::string_view text) {
  auto grid = encode(text);
  if (!grid) return grid.error();
  return svg_document(grid.value());
}

}  // namespace qr
