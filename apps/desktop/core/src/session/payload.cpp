/*
 * Builds the pairing JSON from a hosts snapshot taken first, then reads the auth fields under one
 * read; nlohmann's default object sorts keys, so dump() emits them in byte order.
 */
#include "session/payload.hpp"

#include <nlohmann/json.hpp>

namespace server {

std::string payload(const Shared& shared) {
  const std::vector<std::string> hosts = shared.hosts.snapshot();
  return shared.auth.read([&](const Auth& auth) {
    const nlohmann::json doc = {
        {"e", auth.expires_at}, {"h", hosts}, {"k", shared.pin}, {"p", shared.port},
        {"s", shared.sid},      {"t", auth.token},   {"v", 1},
    };
    return doc.dump();
  });
}

std::string payload(const Server& server) { return payload(*server.shared); }

}  // namespace server
