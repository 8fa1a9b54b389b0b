/*
 * Lists this machine's IPv4 and IPv6 interface addresses with getifaddrs and turns them into the
 * advertised host list. select_lan_hosts takes the pairs as input, so the filtering runs apart
 * from the system listing.
 */
#include "lan.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace server {

namespace {

bool is_preferred_interface(const std::string& name) {
  return name.starts_with("en") || name.starts_with("eth");
}

std::vector<InterfaceAddress> list_interfaces() {
  std::vector<InterfaceAddress> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      // The family is checked first, so the copy matches the real address size. s_addr is in
      // network order, and ntohl turns it into the host-order integer that address_v4 takes.
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      result.push_back({it->ifa_name, asio::ip::address_v4(ntohl(sin.sin_addr.s_addr))});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
      result.push_back({it->ifa_name, asio::ip::address_v6(bytes)});
    }
  }
  // Freed only after every name and address has been copied into result. An early return before
  // this point would leak the list.
  freeifaddrs(list);
  return result;
}

}  // namespace

bool is_private_v4(const asio::ip::address_v4& address) {
  const auto b = address.to_bytes();
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

std::vector<std::string> select_lan_hosts(const std::vector<InterfaceAddress>& interfaces) {
  std::vector<std::string> preferred;
  std::vector<std::string> other;
  for (const auto& entry : interfaces) {
    if (!entry.address.is_v4() || !is_private_v4(entry.address.to_v4())) continue;
    (is_preferred_interface(entry.name) ? preferred : other).push_back(entry.address.to_string());
  }
  std::vector<std::string>& chosen = preferred.empty() ? other : preferred;
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  if (chosen.empty()) chosen.push_back("127.0.0.1");
  return std::move(chosen);
}

std::vector<std::string> lan_hosts() { return select_lan_hosts(list_interfaces()); }

}  // namespace server
