// Lumaport: receive files from a phone over the local network.
#include <cstring>
#include <iostream>
#include <string_view>

#include "headless.hpp"

namespace {

void usage() {
  std::cout << "Использование: lumaport [--headless] [--qr-svg ПУТЬ]\n"
               "  --headless      приём в терминале, без окна\n"
               "  --qr-svg ПУТЬ   также сохранять текущий код как SVG-файл\n";
}

}  // namespace

int main(int argc, char** argv) {
  shell::HeadlessOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--headless") {
      // The terminal receiver is the only mode this build has.
    } else if (arg == "--qr-svg" && i + 1 < argc) {
      options.qr_svg = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      usage();
      return 0;
    } else if (arg == "--version") {
      std::cout << "Lumaport 0.7.1\n";
      return 0;
    } else {
      std::cerr << "неизвестный параметр: " << arg << "\n";
      usage();
      return 2;
    }
  }
  return shell::run_headless(options);
}
