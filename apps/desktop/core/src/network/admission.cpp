#include "network/admission.hpp"

#include <fcntl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/diagnostics.hpp"
#include "base/line_writer.hpp"

namespace server {

namespace {

// A pause after a failed accept, so a persistent error such as "too many open
// files" does not spin a core.
constexpr auto accept_error_pause = std::chrono::milliseconds(50);

// Refusals at a cap come in floods: one line a second says how many.
class RefusalReport {
 public:
  void count() {
    ++pending_;
    maybe_report();
  }
  void maybe_report() {
    const auto now = std::chrono::steady_clock::now();
    if (pending_ == 0 || now - last_ < std::chrono::seconds(1)) return;
    report("отказ: лимит соединений, закрыто " + std::to_string(pending_));
    pending_ = 0;
    last_ = now;
  }

 private:
  std::uint64_t pending_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

ConnectionCounter::Slot::~Slot() {
  if (counter_) counter_->give_back(source_);
}

ConnectionCounter::Slot& ConnectionCounter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (counter_) counter_->give_back(source_);
    counter_ = std::move(other.counter_);
    source_ = other.source_;
  }
  return *this;
}

std::optional<ConnectionCounter::Slot> ConnectionCounter::take(const asio::ip::address& source) {
  const std::lock_guard lock(mutex_);
  std::size_t& mine = by_source_[source];
  if (total_ >= caps_.total || mine >= caps_.per_source) {
    if (mine == 0) by_source_.erase(source);
    return std::nullopt;
  }
  ++mine;
  ++total_;
  return Slot(shared_from_this(), source);
}

std::size_t ConnectionCounter::open() const {
  const std::lock_guard lock(mutex_);
  return total_;
}

void ConnectionCounter::give_back(const asio::ip::address& source) {
  const std::lock_guard lock(mutex_);
  --total_;
  auto it = by_source_.find(source);
  if (it != by_source_.end() && --it->second == 0) by_source_.erase(it);
}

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
                                  std::vector<asio::any_io_executor> homes, ConnectionCaps caps) {
  if (homes.empty()) homes.push_back(listener.get_executor());
  ::fcntl(listener.native_handle(), F_SETFD, FD_CLOEXEC);
  const auto counter = std::make_shared<ConnectionCounter>(caps);
  RefusalReport refusals;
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
    // Asio accepts without close-on-exec: no program we start may inherit a peer.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    const asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) continue;  // the peer is already gone
    if (!is_admitted(peer.address())) {
      report("отказ: не-приватный адрес " + endpoint_text(peer));
      socket.close(ec);
      continue;
    }
    auto slot = counter->take(peer.address());
    if (!slot) {
      socket.close(ec);
      refusals.count();
      continue;
    }
    refusals.maybe_report();
    const std::uint64_t n = shared->connections.fetch_add(1) + 1;
    report("подключение от " + endpoint_text(peer) + " (всего " + std::to_string(n) + ")");
    // The log goes into the current folder as last opened, whatever its
    // name points at later; while a stick is out there is none to keep it,
    // and nothing holds the pulled stick's folder for it.
    const auto current = shared->folders.current().folder;
    if (const auto folder = current ? current->last() : nullptr) {
      queue_log(std::shared_ptr<const UniqueFd>(folder, &folder->fd), ".connections.log",
                connection_log_line(now_unix(), peer));
    }
    next_home = (next_home + 1) % homes.size();
    const auto executor = socket.get_executor();
    // The slot lives in the spawned function object, as long as the connection.
    auto serve = [slot = std::move(*slot), socket = std::move(socket), peer, tls, shared, limits]() mutable {
      return connection_task(std::move(socket), peer, tls, shared, limits);
    };
    asio::co_spawn(executor, std::move(serve), asio::detached);
  }
}

}  // namespace server
