/*
 * Builds the session JSON from the folder, the session and the payload, and writes it into the
 * receive folder with plain POSIX calls.
 */
#include "session_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace shell {

std::string session_file_text(const std::filesystem::path& dir, const server::Session& session,
                              const std::string& payload) {
  // nlohmann::json keeps object keys sorted by default, which gives the fixed key order.
  const nlohmann::json doc = {
      {"dir", dir.string()}, {"hosts", session.hosts}, {"payload", payload},
      {"pin", session.pin},  {"port", session.port},   {"sid", session.sid},
  };
  // Compact output; invalid UTF-8 in any string is replaced with U+FFFD rather than thrown on.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool write_session_file(const std::filesystem::path& dir, const server::Session& session,
                        const std::string& payload) {
  const std::string text = session_file_text(dir, session, payload);
  const std::filesystem::path path = dir / session_file_name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::size_t done = 0;
  // Partial writes are resumed; a zero or failed write stops the loop, and the size check below
  // then returns false.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == text.size();
}

}  // namespace shell
