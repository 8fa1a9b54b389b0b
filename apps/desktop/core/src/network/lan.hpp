// The LAN addresses a receiver advertises.
#pragma once

#include <asio/ip/address.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace server {

struct InterfaceAddress {
  std::string name;  // interface name, e.g. "eth0"
  asio::ip::address address;
};

// What an interface's name says about it, best first.
enum class InterfaceKind {
  preferred,     // Wi-Fi and Ethernet: "wl*", "en*", "eth*"
  other,         // anything not named below
  virtual_only,  // containers, VMs, VPNs: "docker*", "br-*", "virbr*", "veth*", "lxcbr*", "lxdbr*", "cni*",
                 // "flannel*", "podman*", "vmnet*", "vboxnet*", "tun*", "tap*", "wg*", "tailscale*", "zt*";
                 // macOS "bridge*", "utun*"
};
InterfaceKind interface_kind(std::string_view name);

// The advertised host list from (interface, address) pairs: private IPv4
// only, from the best kind of interface that has any (a phone is never
// behind a Docker bridge or a VPN, which are listed only when nothing else
// is there), sorted as text, without repeats; "127.0.0.1" alone when nothing
// qualifies.
std::vector<std::string> select_lan_hosts(const std::vector<InterfaceAddress>& interfaces);

// The list advertised when no interface has a private IPv4 address: a code
// that no phone can use, which the window and the terminal say plainly.
inline constexpr const char* loopback_fallback = "127.0.0.1";
bool is_loopback_fallback(const std::vector<std::string>& hosts);

// select_lan_hosts over this machine's interfaces. Never fails: an interface
// listing that fails counts as no interfaces.
std::vector<std::string> lan_hosts();

// True for 10/8, 172.16/12 and 192.168/16.
bool is_private_v4(const asio::ip::address_v4& address);

}  // namespace server
