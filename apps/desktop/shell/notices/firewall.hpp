// Whether the desktop's firewall may keep phones out, and the command that
// lets them in from the local network only. Detection reads what an ordinary
// user can read and never changes the firewall. The platform part is one
// file per platform (linux/firewall_linux.cpp, mac/firewall_mac.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

// The network a LAN address is on: its interface and "192.168.1.0/24".
struct LanSubnet {
  std::string interface;
  std::string cidr;
};

// From the machine's interfaces (getifaddrs); nothing for an address no
// interface carries.
std::optional<LanSubnet> lan_subnet(const std::string& host);

// The network of `address` with a `prefix`-bit mask: "192.168.1.0/24".
std::string ipv4_network(const std::string& address, unsigned prefix);

// What the window and the terminal say about a firewall that may block the
// port; `command` may be empty (macOS: a setting, not a command).
struct FirewallNote {
  std::string text;
  std::string command;
};

// ufw from its files under `root` ("/" on a real system): enabled in
// etc/ufw/ufw.conf, and etc/default/ufw drops or rejects incoming
// connections by default.
bool ufw_blocks_incoming(const std::filesystem::path& root);

// Whether a firewalld zone opens `port`/tcp: listed in its ports (a range
// "a-b" counts), or a rich rule that accepts that port.
struct ZonePorts {
  std::string name;
  std::string target;                     // "ACCEPT" for an open zone
  std::vector<std::pair<std::string, std::string>> ports;  // ("53117" or "1000-2000", "tcp")
  std::vector<std::string> rich_rules;
};
bool zone_opens(const ZonePorts& zone, std::uint16_t port);

FirewallNote ufw_note(const LanSubnet& lan, std::uint16_t port);
// A zone name that is not plain letters, digits, "_" and "-" gives the
// advice without a command: the user would paste it into a root shell.
FirewallNote firewalld_note(const std::string& zone, const LanSubnet& lan, std::uint16_t port);

// The platform's check for the session's first LAN address `host` and
// `port`; nothing when no firewall in the way is found (or none is active).
// Blocks briefly (files, the system bus): call it off the UI thread.
std::optional<FirewallNote> firewall_note(const std::string& host, std::uint16_t port);

}  // namespace shell
