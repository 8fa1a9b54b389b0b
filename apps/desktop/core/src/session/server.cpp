#include "session/server.hpp"

#include "network/lan.hpp"

namespace server {

Server::~Server() {
  for (const auto& task : tasks) task.abort();
}

Session session(const Server& server) {
  const Shared& s = *server.shared;
  return Session{s.sid, s.pin, s.hosts.snapshot(), s.port};
}

bool offline(const Server& server) { return is_loopback_fallback(server.shared->hosts.snapshot()); }

std::uint64_t seconds_left(const Server& server) {
  return server.shared->auth.read(
      [](const Auth& auth) { return seconds_until_expiry(auth, now_unix()); });
}

TransfersSnapshot transfers(const Server& server) { return server.shared->transfers.snapshot(); }

bool folder_available(const Server& server) { return server.shared->folder.available(); }

}  // namespace server
