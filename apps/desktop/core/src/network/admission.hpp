// Who may connect, and the accept loop that enforces it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/connection.hpp"
#include "state/shared.hpp"

namespace server {

// Private, loopback and link-local peers only: 10/8, 127/8, 169.254/16,
// 172.16/12, 192.168/16; ::1, fe80::/10, fc00::/7. IPv4-mapped IPv6 is refused.
bool is_admitted(const asio::ip::address& peer);

// "<unix seconds> <peer>\n", one line of ".connections.log".
std::string connection_log_line(std::uint64_t unix_seconds, const asio::ip::tcp::endpoint& peer);

// How many connections may be open at once: in all, and from one address.
// Each costs a TLS handshake before it can be refused any other way.
struct ConnectionCaps {
  std::size_t total = 256;
  std::size_t per_source = 32;
};

// The open connections by source address. A Slot is held by a connection for
// its whole life and gives its place back when dropped. Thread-safe.
class ConnectionCounter : public std::enable_shared_from_this<ConnectionCounter> {
 public:
  explicit ConnectionCounter(ConnectionCaps caps) : caps_(caps) {}

  class Slot {
   public:
    Slot(std::shared_ptr<ConnectionCounter> counter, asio::ip::address source)
        : counter_(std::move(counter)), source_(std::move(source)) {}
    Slot(Slot&&) = default;
    Slot& operator=(Slot&& other) noexcept;  // gives this slot's own place back first
    ~Slot();

   private:
    std::shared_ptr<ConnectionCounter> counter_;
    asio::ip::address source_;
  };

  // A place for one more connection from `source`, or nothing past a cap.
  std::optional<Slot> take(const asio::ip::address& source);
  std::size_t open() const;

 private:
  void give_back(const asio::ip::address& source);

  ConnectionCaps caps_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<asio::ip::address, std::size_t> by_source_;
};

// Accepts until cancelled. A peer outside the private ranges is reported and
// closed without a byte; so is one past a cap of `caps`, before any TLS and
// without a log line, its refusals reported at most once a second with their
// count ("отказ: лимит соединений, закрыто n"). Each admitted peer is counted,
// reported ("подключение от … (всего n)"), logged, then served by a detached
// connection task on a strand of its own. Accept errors are reported and
// paced. Cancelling closes the listener. Connections take the executors of
// `homes` in turn (the listener's own when empty) and stay on theirs.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<asio::ssl::context> tls,
                                  std::shared_ptr<Shared> shared, ConnectionLimits limits = {},
                                  std::vector<asio::any_io_executor> homes = {}, ConnectionCaps caps = {});

}  // namespace server
