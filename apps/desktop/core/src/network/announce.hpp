// The LAN presence announcement: a short burst of mDNS queries at start.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace server {

inline constexpr std::string_view service_type = "_orvel._tcp.local";
inline constexpr int announce_cycles = 6;
inline constexpr auto announce_pause = std::chrono::milliseconds(1500);

// DNS wire form of a dotted name: trailing dots dropped, each label as a
// length byte and its bytes, then a zero byte. Labels must be under 64 bytes.
std::string dns_name(std::string_view dotted);

// The 35-byte query: ID 0, flags 0, one question, PTR/IN for the service type.
std::string announcement_datagram();

// The burst from one UDP socket bound to 0.0.0.0:0 with broadcast enabled:
// each cycle sends to every destination in order, then pauses. Failures are
// ignored; nothing is ever read.
asio::awaitable<void> announce(std::vector<asio::ip::udp::endpoint> destinations, int cycles,
                               std::chrono::steady_clock::duration pause);

// Spawns the burst to 224.0.0.251:5353 then 255.255.255.255:5353, six cycles
// 1.5 s apart, detached: nobody waits for it or stops it.
void spawn_lan_announce(const asio::any_io_executor& executor);

}  // namespace server
