/*
 * Writes the running session's folder, addresses, payload, pin, port and sid as one JSON object
 * into a private file in the receive folder.
 */
#include "places/session_file.hpp"

#include <nlohmann/json.hpp>

#include "base/file_io.hpp"

namespace shell {

std::string session_file_text(const std::filesystem::path& dir, const server::Session& session,
                              const std::string& payload) {
  const nlohmann::json doc = {
      {"dir", dir.string()}, {"hosts", session.hosts}, {"payload", payload},
      {"pin", session.pin},  {"port", session.port},   {"sid", session.sid},
  };
  // Output is compact and not ASCII-escaped; invalid UTF-8 in a string is replaced rather than
  // making dump throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool write_session_file(const std::filesystem::path& dir, const server::Session& session,
                        const std::string& payload) {
  // It holds a live token: for the user's eyes only.
  return server::write_private_file(dir / session_file_name, session_file_text(dir, session, payload));
}

}  // namespace shell
