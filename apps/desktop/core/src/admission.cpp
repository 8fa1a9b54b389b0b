#include "admission.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>


#include "diagnostics.hpp"
#include "file_io.hpp"

namespace server {

namespace {

// Appends one line with plain blocking calls: the accept loop is the only
// writer, the line is tiny, and it must be on disk before the handshake starts.
void append_connection_log(const std::filesystem::path& dir, const std::string& line) {
  const std::filesystem::path path = dir / ".connections.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return;
  write_all(fd, line);  // a failed write is ignored, as a missing log is
  ::close(fd);
}

// A pause after a failed accept, so a persistent error such as "too many open
// files" does not spin a core.
constexpr auto accept_error_pause = std::chrono::milliseconds(50);

}  // namespace

bool is_admitted(const asio::ip::address& peer) {
  if (peer.is_v4()) {
    const auto b = peer.to_v4().to_bytes();
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
           (b[0] == 192 && b[1] == 168);
  }
  const auto v6 = peer.to_v6();
  if (v6.is_loopback()) return true;
  const auto b = v6.to_bytes();
  const unsigned first16 = (static_cast<unsigned>(b[0]) << 8) | b[1];
  return (first16 & 0xffc0) == 0xfe80 || (first16 & 0xfe00) == 0xfc00;
}

std::string connection_log_line(std::uint64_t unix_seconds, const asio::ip::tcp::endpoint& peer) {
  return std::to_string(unix_seconds) + " " + endpoint_text(peer) + "\n";
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<asio::ssl::context> tls,
                                  std::shared_ptr<Shared> shared, ConnectionLimits limits,
                                  std::vector<asio::any_io_executor> homes) {
  if (homes.empty()) homes.push_back(listener.get_executor());
  // Each connection gets a strand so its socket, timer and TLS state are
  // never used from two threads at once, whatever threads its home has.
  std::size_t next_home = 0;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    asio::ip::tcp::socket socket(asio::make_strand(homes[next_home]));
    std::error_code ec;
    co_await listener.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (ec) {
      report("accept: " + ec.message());
      pause.expires_after(accept_error_pause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) continue;  // the peer is already gone
    if (!is_admitted(peer.address())) {
      report("отказ: не-приватный адрес " + endpoint_text(peer));
      socket.close(ec);
      continue;
    }
    const std::uint64_t n = shared->connections.fetch_add(1) + 1;
    report("подключение от " + endpoint_text(peer) + " (всего " + std::to_string(n) + ")");
    append_connection_log(shared->dir, connection_log_line(now_unix(), peer));
    next_home = (next_home + 1) % homes.size();
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, connection_task(std::move(socket), peer, tls, shared, limits), asio::detached);
  }
}

}  // namespace server
