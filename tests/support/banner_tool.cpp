// Test helper: one `banner` command, as the window would run it; prints the reply.
#include <iostream>

#include "banner.hpp"

int main() {
  std::cout << shell::banner_json(shell::load_banner()) << std::flush;
  return 0;
}
