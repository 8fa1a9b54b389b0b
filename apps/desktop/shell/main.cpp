// Lumaport: receive files from a phone over the local network.
#include <signal.h>

#include <iostream>
#include <string_view>

#include "app.hpp"
#include "terminal/headless.hpp"
#include "webview.hpp"

namespace {

void usage() {
  std::cout << "Использование: lumaport [--headless] [--qr-svg ПУТЬ]\n"
               "  без параметров  окно приложения (в терминале, если дисплея нет)\n"
               "  --headless      приём в терминале, без окна\n"
               "  --qr-svg ПУТЬ   (в терминале) также сохранять текущий код как SVG-файл\n";
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that vanishes, or a closed pipe on standard output
  // (`lumaport --headless | head`), is an error to handle, never a reason to die.
  ::signal(SIGPIPE, SIG_IGN);
  shell::HeadlessOptions options;
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--qr-svg" && i + 1 < argc) {
      options.qr_svg = argv[++i];
      headless = true;
    } else if (arg == "-h" || arg == "--help") {
      usage();
      return 0;
    } else if (arg == "--version") {
      std::cout << "Lumaport " LUMAPORT_VERSION "\n";
      return 0;
    } else {
      std::cerr << "неизвестный параметр: " << arg << "\n";
      usage();
      return 2;
    }
  }
  if (!headless && shell::display_available()) {
    if (const auto status = shell::run_app()) return *status;
  }
  return shell::run_headless(options);
}
