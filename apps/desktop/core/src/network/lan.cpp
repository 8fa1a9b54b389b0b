/*
 * Picks the LAN addresses a receiver advertises. list_interfaces reads every IPv4 and IPv6 address
 * the system reports. select_lan_hosts keeps only the private IPv4 ones and sorts them into
 * buckets by what interface_kind makes of each interface's name. It returns the best bucket that
 * is not empty, sorted and without repeats, or the loopback fallback when all are empty. lan_hosts
 * chains the two.
 */
#include "network/lan.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace server {

namespace {

// Interface names by what the phone can reach through them. One table for
// Linux ("wlp2s0", "enp3s0", "eth0") and macOS ("en0", "bridge100", "utun3").
struct NameRule {
  std::string_view prefix;
  InterfaceKind kind;
};
// interface_kind scans these rows in order and stops at the first prefix that matches, so a
// shorter prefix placed above a longer one would take its names.
constexpr NameRule name_rules[] = {
    // Wi-Fi and Ethernet: where the phone is.
    {"wl", InterfaceKind::preferred},
    {"en", InterfaceKind::preferred},
    {"eth", InterfaceKind::preferred},
    // Containers, virtual machines and VPNs: the phone is never there.
    {"docker", InterfaceKind::virtual_only},
    {"br-", InterfaceKind::virtual_only},
    {"virbr", InterfaceKind::virtual_only},
    {"veth", InterfaceKind::virtual_only},
    {"lxcbr", InterfaceKind::virtual_only},
    {"lxdbr", InterfaceKind::virtual_only},
    {"cni", InterfaceKind::virtual_only},
    {"flannel", InterfaceKind::virtual_only},
    {"podman", InterfaceKind::virtual_only},
    {"vmnet", InterfaceKind::virtual_only},
    {"vboxnet", InterfaceKind::virtual_only},
    {"tun", InterfaceKind::virtual_only},
    {"tap", InterfaceKind::virtual_only},
    {"wg", InterfaceKind::virtual_only},
    {"tailscale", InterfaceKind::virtual_only},
    {"zt", InterfaceKind::virtual_only},
    {"bridge", InterfaceKind::virtual_only},
    {"utun", InterfaceKind::virtual_only},
    // macOS's own: Apple's peer-to-peer Wi-Fi links, virtualization
    // framework bridges, tunnels; an address there is never the LAN's.
    {"awdl", InterfaceKind::virtual_only},
    {"llw", InterfaceKind::virtual_only},
    {"anpi", InterfaceKind::virtual_only},
    {"vmenet", InterfaceKind::virtual_only},
    {"feth", InterfaceKind::virtual_only},
    {"gif", InterfaceKind::virtual_only},
    {"stf", InterfaceKind::virtual_only},
};

// Returns an empty list when getifaddrs fails. An interface appears once per address, and families
// other than IPv4 and IPv6 (such as link-layer entries) are dropped.
std::vector<InterfaceAddress> list_interfaces() {
  std::vector<InterfaceAddress> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      // Copying out of the sockaddr avoids reading it through a pointer of another type. s_addr is
      // in network order, and ntohl turns it into the host-order integer the address_v4
      // constructor takes.
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      result.push_back({it->ifa_name, asio::ip::address_v4(ntohl(sin.sin_addr.s_addr))});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type bytes{};
      // Only the 16 address bytes are kept; the scope id is dropped.
      std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
      result.push_back({it->ifa_name, asio::ip::address_v6(bytes)});
    }
  }
  // The names were copied into each entry's std::string, so the list can be freed here.
  freeifaddrs(list);
  return result;
}

}  // namespace

// For example, "wlp2s0" and "enp3s0" give preferred, "docker0" gives virtual_only, and "lo"
// matches no prefix, so it gives other.
InterfaceKind interface_kind(std::string_view name) {
  for (const auto& rule : name_rules) {
    if (name.starts_with(rule.prefix)) return rule.kind;
  }
  return InterfaceKind::other;
}

bool is_private_v4(const asio::ip::address_v4& address) {
  const auto b = address.to_bytes();
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

std::vector<std::string> select_lan_hosts(const std::vector<InterfaceAddress>& interfaces) {
  // One list per kind, best first: the first that is not empty is advertised.
  std::vector<std::string> by_kind[3];
  for (const auto& entry : interfaces) {
    if (!entry.address.is_v4() || !is_private_v4(entry.address.to_v4())) continue;
    // The index is the enumerator's position in InterfaceKind (preferred 0, other 1, virtual_only
    // 2), which must stay within the three lists.
    by_kind[static_cast<int>(interface_kind(entry.name))].push_back(entry.address.to_string());
  }
  std::vector<std::string>& chosen = !by_kind[0].empty() ? by_kind[0] : !by_kind[1].empty() ? by_kind[1] : by_kind[2];
  // Sorting first lets unique drop every duplicate, such as one address reported on two
  // interfaces.
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  if (chosen.empty()) chosen.push_back(loopback_fallback);
  // Moves the chosen list out of the local array instead of copying it.
  return std::move(chosen);
}

// True only for the exact one-element list; a list that contains the fallback among other hosts
// gives false.
bool is_loopback_fallback(const std::vector<std::string>& hosts) {
  return hosts.size() == 1 && hosts.front() == loopback_fallback;
}

std::vector<std::string> lan_hosts() { return select_lan_hosts(list_interfaces()); }

}  // namespace server
