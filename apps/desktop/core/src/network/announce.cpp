/*
 * Builds one mDNS query for service_type and sends it again and again from a detached coroutine.
 * dns_name gives the wire form of the name, announcement_datagram puts that name after a fixed
 * header and a PTR question, and announce sends the datagram to each destination once per cycle.
 */
#include "network/announce.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace server {

// Example: "ab.c." loses its trailing dot, then becomes the bytes 2 'a' 'b' 1 'c' 0.
std::string dns_name(std::string_view dotted) {
  while (!dotted.empty() && dotted.back() == '.') dotted.remove_suffix(1);
  std::string wire;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    const std::string_view label = dotted.substr(0, dot);
    wire.push_back(static_cast<char>(label.size()));
    wire.append(label);
    dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
  }
  wire.push_back('\0');
  return wire;
}

std::string announcement_datagram() {
  // ID 0, flags 0, QDCOUNT 1, ANCOUNT/NSCOUNT/ARCOUNT 0.
  std::string datagram("\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  // The 12-byte header, the 19-byte name and the 4 bytes of type and class add up to the 35 bytes
  // the header file states.
  datagram += dns_name(service_type);
  datagram.append("\x00\x0c\x00\x01", 4);  // PTR, IN (unicast-response bit clear)
  return datagram;
}

asio::awaitable<void> announce(std::vector<asio::ip::udp::endpoint> destinations, int cycles,
                               std::chrono::steady_clock::duration pause) {
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind({asio::ip::address_v4::any(), 0}, ec);
  // Without an open, bound socket the coroutine ends before it sends anything.
  if (ec) co_return;
  socket.set_option(asio::socket_base::broadcast(true), ec);  // failure ignored

  const std::string datagram = announcement_datagram();
  asio::steady_timer timer(executor);
  // A pause also follows the last cycle, so six cycles 1.5 s apart keep the coroutine alive for
  // about 9 s. A cycles value of zero or less sends nothing.
  for (int cycle = 0; cycle < cycles; ++cycle) {
    for (const auto& destination : destinations) {
      co_await socket.async_send_to(asio::buffer(datagram), destination,
                                    asio::redirect_error(asio::use_awaitable, ec));
    }
    timer.expires_after(pause);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void spawn_lan_announce(const asio::any_io_executor& executor) {
  std::vector<asio::ip::udp::endpoint> destinations = {
      {asio::ip::make_address_v4("224.0.0.251"), 5353},
      {asio::ip::address_v4::broadcast(), 5353},
  };
  asio::co_spawn(executor, announce(std::move(destinations), announce_cycles, announce_pause), asio::detached);
}

}  // namespace server
