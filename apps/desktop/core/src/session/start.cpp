#include "session/start.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>

#include <cerrno>
#include <cstdlib>

#include "network/admission.hpp"
#include "network/announce.hpp"
#include "network/http_head.hpp"
#include "upload/adoption.hpp"
#include "network/lan.hpp"
#include "session/folder_watch.hpp"
#include "session/hosts_watch.hpp"
#include "session/rotation.hpp"
#include "network/self_check.hpp"
#include "base/text.hpp"
#include "network/tls.hpp"
#include "upload/storage.hpp"

namespace server {

std::uint64_t rotation_period_from(std::optional<std::string_view> value) {
  if (!value || !text::is_valid_utf8(*value)) return default_rotation_seconds;
  return parse_number(*value).value_or(default_rotation_seconds);
}

namespace {

// Listens on 0.0.0.0:`port`. The address is reused so that the same port is
// bound again at once after a restart, while the last session's connections
// linger in TIME_WAIT; a port another program listens on is still refused.
std::error_code listen_on(asio::ip::tcp::acceptor& listener, std::uint16_t port) {
  std::error_code ec;
  const asio::ip::tcp::endpoint any(asio::ip::address_v4::any(), port);
  if (listener.is_open()) listener.close(ec);
  listener.open(any.protocol(), ec);
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(any, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace

Result<std::shared_ptr<Server>> start_with_rotation(Runtime& runtime, const std::filesystem::path& dir,
                                                    std::uint64_t period, PortRequest wanted, ReceivePolicy policy) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error{ec.message()};

  std::vector<std::string> hosts = lan_hosts();
  Result<Certificate> certificate = make_certificate(hosts);
  if (!certificate) return certificate.error();
  auto tls = make_tls_context(certificate.value());
  if (!tls) return tls.error();

  asio::ip::tcp::acceptor listener(runtime.network());
  ec = listen_on(listener, wanted.port);
  if (ec && wanted.port != 0 && wanted.pinned) {
    if (ec == asio::error::address_in_use) return Error{"порт " + std::to_string(wanted.port) + " занят"};
    return Error{"порт " + std::to_string(wanted.port) + ": " + ec.message()};
  }
  if (ec && wanted.port != 0) ec = listen_on(listener, 0);  // taken: one the system chooses
  if (ec) return Error{ec.message()};
  const asio::ip::tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) return Error{ec.message()};

  auto shared = std::make_shared<Shared>();
  if (!shared->folders.open(dir)) return Error{"папка: " + std::error_code(errno, std::generic_category()).message()};
  // What an earlier session left unfinished here waits on the list for its phone.
  list_left_over(*shared);
  shared->hosts.assign(hosts);
  shared->pin = certificate->pin;
  shared->port = local.port();
  shared->policy = policy;
  shared->files = runtime.files();
  shared->disk_writes = runtime.disk_writes();
  shared->auth.with([&](Auth& auth) {
    auth.token = new_token();
    auth.expires_at = saturating_add(now_unix(), period == 0 ? default_rotation_seconds : period);
  });
  shared->sid = new_token().substr(0, 16);

  // The phone learns of the receiver at whatever address the machine has
  // now: the self-check and the announcement run at start, and again for
  // each new list of hosts.
  const asio::any_io_executor network = runtime.network();
  const std::uint16_t port = shared->port;
  const auto present = [network, port](const std::vector<std::string>& now) {
    asio::co_spawn(network, lan_self_check(now.front(), port), asio::detached);
    spawn_lan_announce(network);
  };
  present(hosts);
  std::vector<TaskHandle> tasks;
  tasks.push_back(TaskHandle::spawn(network, [&] {
    return accept_loop(std::move(listener), std::move(tls).value(), shared, {}, runtime.network_threads());
  }));
  tasks.push_back(TaskHandle::spawn(network, [&] { return rotate_loop(shared, period); }));
  tasks.push_back(TaskHandle::spawn(network, [&] { return follow_hosts(shared, lan_hosts, present); }));
  tasks.push_back(TaskHandle::spawn(network, [&] { return watch_folder(shared); }));
  return std::make_shared<Server>(std::move(tasks), std::move(shared));
}

Result<std::shared_ptr<Server>> start(Runtime& runtime, const std::filesystem::path& dir, PortRequest port,
                                      ReceivePolicy policy) {
  const char* value = std::getenv("ORVEL_ROTATE_SECS");
  return start_with_rotation(runtime, dir,
                             rotation_period_from(value ? std::optional<std::string_view>(value) : std::nullopt),
                             port, policy);
}

}  // namespace server
