// The LAN addresses a receiver advertises.
#pragma once

#include <asio/ip/address.hpp>

#include <string>
#include <vector>

namespace server {

struct InterfaceAddress {
  std::string name;  // interface name, e.g. "eth0"
  asio::ip::address address;
};

// The advertised host list from (interface, address) pairs: private IPv4 only,
// Ethernet/Wi-Fi interfaces ("en*", "eth*") preferred over all others, sorted
// as text, without repeats; "127.0.0.1" alone when nothing qualifies.
std::vector<std::string> select_lan_hosts(const std::vector<InterfaceAddress>& interfaces);

// select_lan_hosts over this machine's interfaces. Never fails: an interface
// listing that fails counts as no interfaces.
std::vector<std::string> lan_hosts();

// True for 10/8, 172.16/12 and 192.168/16.
bool is_private_v4(const asio::ip::address_v4& address);

}  // namespace server
