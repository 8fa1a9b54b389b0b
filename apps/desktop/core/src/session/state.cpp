/*
 * Destroying a Server aborts every task handle it holds; the other functions copy out the fixed
 * session fields, read the token's remaining life under the auth lock, or snapshot transfers.
 */
#include "session/state.hpp"

namespace server {

Server::~Server() {
  for (const auto& task : tasks) task.abort();
}

Session session(const Server& server) {
  const Shared& s = *server.shared;
  return Session{s.sid, s.pin, s.hosts, s.port};
}

std::uint64_t seconds_left(const Server& server) {
  return server.shared->auth.read(
      [](const Auth& auth) { return seconds_until_expiry(auth, now_unix()); });
}

TransfersSnapshot transfers(const Server& server) { return server.shared->transfers.snapshot(); }

}  // namespace server
