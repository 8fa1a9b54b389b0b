// The pairing payload carried by the QR code.
#pragma once

#include <string>

#include "session/server.hpp"

namespace server {

// Compact JSON {"e","h","k","p","s","t","v"} (keys in byte order) built under
// one read of the credentials, so "t" and "e" always belong together.
std::string payload(const Shared& shared);
std::string payload(const Server& server);

}  // namespace server
