// Test helper: draws a text (given in hex) as the receiver would.
//   qr_tool svg HEX       the SVG document
//   qr_tool terminal HEX  the half-block drawing, with colours
#include <iostream>
#include <string>

#include "session/qr.hpp"
#include "terminal/terminal_qr.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const std::string hex = argv[2];
  std::string text;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  auto grid = qr::encode(text);
  if (!grid) {
    std::cerr << grid.error().text << "\n";
    return 1;
  }
  std::cout << (mode == "svg" ? qr::svg_document(grid.value()) : shell::draw_half_blocks(grid.value(), true));
  return 0;
}
