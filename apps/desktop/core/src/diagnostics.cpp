/*
 * Adds a line feed before a single write_all to standard error, and prints an endpoint through its
 * stream operator.
 */
#include "diagnostics.hpp"

#include <unistd.h>

#include <sstream>
#include <string>

#include "file_io.hpp"

namespace server {

void report(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  write_all(STDERR_FILENO, text);
}

std::string endpoint_text(const asio::ip::tcp::endpoint& peer) {
  std::ostringstream out;
  out << peer;
  return out.str();
}

}  // namespace server
