/*
 * Formats diagnostics: report adds the line feed itself and hands the line to the writer thread's
 * queue, and endpoint_text uses Asio's stream form of an endpoint.
 */
#include "base/diagnostics.hpp"

#include <sstream>
#include <string>

#include "base/line_writer.hpp"

namespace server {

void report(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  queue_stderr(std::move(text));
}

std::string endpoint_text(const asio::ip::tcp::endpoint& peer) {
  std::ostringstream out;
  out << peer;
  return out.str();
}

}  // namespace server
