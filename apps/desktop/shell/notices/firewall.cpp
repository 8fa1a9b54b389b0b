/*
 * Finds the subnet of the session's LAN address, decides whether ufw or a firewalld zone may keep
 * the port closed, and words the note and the command that opens the port for that subnet only.
 * lan_subnet supplies the interface and CIDR that both note builders put into their text.
 * ufw_blocks_incoming reads the configuration under a root directory through a small KEY=value
 * parser, and zone_opens judges a zone described by ZonePorts. Nothing here changes the firewall.
 */
#include "notices/firewall.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>

namespace shell {

std::string ipv4_network(const std::string& address, unsigned prefix) {
  in_addr parsed{};
  if (prefix > 32 || ::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return address;
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  in_addr network{};
  network.s_addr = htonl(ntohl(parsed.s_addr) & mask);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &network, text, sizeof text);
  return std::string(text) + "/" + std::to_string(prefix);
}

std::optional<LanSubnet> lan_subnet(const std::string& host) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<LanSubnet> found;
  for (const ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    // Interfaces are matched by comparing the address text, so `host` must be in the same dotted
    // form that inet_ntop writes.
    if (host != text) continue;
    const std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
    unsigned prefix = 0;
    while (prefix < 32 && (mask & (0x80000000u >> prefix)) != 0) ++prefix;
    found = LanSubnet{it->ifa_name, ipv4_network(host, prefix)};
  }
  ::freeifaddrs(list);
  return found;
}

namespace {

// A file that is missing or unreadable reads as empty text, which holds no assignment.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

// A shell-style value with its quotes taken off.
std::string unquoted(std::string value) {
  // Only a matching pair of quotes is removed: 'yes' becomes yes, while a value opened with one
  // kind of quote and closed with another stays as written.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

std::string_view without_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The value of `key` in a shell-style file of KEY=value lines, as ufw
// keeps its configuration (the last assignment wins; comments skipped).
std::optional<std::string> assignment(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = without_blanks(text.substr(0, end));
    // The last line may lack a newline; npos makes it the rest of the text and ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || without_blanks(line.substr(0, equals)) != key) continue;
    found = unquoted(std::string(without_blanks(line.substr(equals + 1))));
  }
  return found;
}

// A firewalld zone name that can go into a command the user pastes into a
// root shell: letters, digits, "_" and "-" only. firewalld allows more,
// and the name comes from the system bus.
bool safe_zone_name(std::string_view zone) {
  // Length is capped at 64 and checked byte by byte, so any non-ASCII byte fails.
  if (zone.empty() || zone.size() > 64) return false;
  for (const char c : zone) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool ufw_blocks_incoming(const std::filesystem::path& root) {
  const auto enabled = assignment(read_text(root / "etc/ufw/ufw.conf"), "ENABLED");
  // ENABLED must be exactly yes after unquoting; any other value, or a missing file, means ufw is
  // treated as off.
  if (!enabled || *enabled != "yes") return false;
  // Without the policy file ufw's own default applies: incoming dropped.
  const auto policy = assignment(read_text(root / "etc/default/ufw"), "DEFAULT_INPUT_POLICY");
  const std::string value = policy ? *policy : "DROP";
  return value == "DROP" || value == "REJECT";
}

bool zone_opens(const ZonePorts& zone, std::uint16_t port) {
  if (zone.name == "trusted" || zone.target == "ACCEPT") return true;
  // Only tcp entries count. "1000-2000" opens 1500 (low 1000, high 2000), while "53117" has no
  // dash and is a range of one port.
  for (const auto& [ports, protocol] : zone.ports) {
    if (protocol != "tcp") continue;
    const auto dash = ports.find('-');
    try {
      const unsigned low = std::stoul(ports.substr(0, dash));
      const unsigned high = dash == std::string::npos ? low : std::stoul(ports.substr(dash + 1));
      if (low <= port && port <= high) return true;
    } catch (const std::exception&) {
      // Not a port: firewalld would not have taken it either.
    }
  }
  const std::string wanted = "port=\"" + std::to_string(port) + "\"";
  for (const auto& rule : zone.rich_rules) {
    // A rich rule counts when its text names the port, contains accept, and is not limited to udp;
    // these are plain text searches over the rule.
    if (rule.find(wanted) != std::string::npos && rule.find("accept") != std::string::npos &&
        rule.find("protocol=\"udp\"") == std::string::npos) {
      return true;
    }
  }
  return false;
}

FirewallNote ufw_note(const LanSubnet& lan, std::uint16_t port) {
  // The command allows only the LAN subnet, not every source, and only tcp on that port.
  const std::string p = std::to_string(port);
  return {"Брандмауэр ufw может не пускать телефон. Откройте порт " + p + " для локальной сети " + lan.cidr + ":",
          "sudo ufw allow from " + lan.cidr + " to any port " + p + " proto tcp"};
}

FirewallNote firewalld_note(const std::string& zone, const LanSubnet& lan, std::uint16_t port) {
  const std::string p = std::to_string(port);
  if (!safe_zone_name(zone)) {
    // Advice only: no command carries a name it cannot vouch for.
    return {"Брандмауэр firewalld может не пускать телефон. Откройте порт " + p + " для локальной сети " + lan.cidr +
                ".",
            ""};
  }
  return {"Брандмауэр firewalld (зона " + zone + ") может не пускать телефон. Откройте порт " + p +
              " для локальной сети " + lan.cidr + ":",
          "sudo firewall-cmd --permanent --zone=" + zone + " --add-rich-rule='rule family=\"ipv4\" source address=\"" +
              lan.cidr + "\" port port=\"" + p + "\" protocol=\"tcp\" accept' && sudo firewall-cmd --reload"};
}

}  // namespace shell
