// Who may connect, and the accept loop that enforces it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "connection.hpp"
#include "state.hpp"

namespace server {

// Private, loopback and link-local peers only: 10/8, 127/8, 169.254/16,
// 172.16/12, 192.168/16; ::1, fe80::/10, fc00::/7. IPv4-mapped IPv6 is refused.
bool is_admitted(const asio::ip::address& peer);

// "<unix seconds> <peer>\n", one line of ".connections.log".
std::string connection_log_line(std::uint64_t unix_seconds, const asio::ip::tcp::endpoint& peer);

// Accepts until cancelled. Each admitted peer is counted, reported
// ("подключение от … (всего n)"), logged, then served by a detached connection
// task on a strand of its own; a refused peer is reported and closed without a
// byte. Accept errors are reported and paced. Cancelling closes the listener.
// Connections take the executors of `homes` in turn (the listener's own when
// empty) and stay on theirs.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<asio::ssl::context> tls,
                                  std::shared_ptr<Shared> shared, ConnectionLimits limits = {},
                                  std::vector<asio::any_io_executor> homes = {});

}  // namespace server
