// macOS: the application firewall. It asks the user itself on the first
// listen, unless it blocks every incoming connection: that is said.
#include <cctype>
#include <cstdio>
#include <string>

#include "notices/firewall.hpp"

namespace shell {

namespace {

// Runs `command` through the shell and returns everything it printed, lowercased so callers can
// search for a word regardless of case. A command that cannot be started gives an empty string.
std::string output_of(const char* command) {
  std::string text;
  if (FILE* pipe = ::popen(command, "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    ::pclose(pipe);
  }
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::optional<FirewallNote> firewall_note(const std::string& host, std::uint16_t port) {
  // Loopback addresses, and addresses no interface carries, get no note: the check concerns only
  // the LAN address a phone connects to.
  if (host.starts_with("127.") || !lan_subnet(host)) return std::nullopt;
  constexpr const char* tool = "/usr/libexec/ApplicationFirewall/socketfilterfw";
  const std::string state = output_of((std::string(tool) + " --getglobalstate 2>/dev/null").c_str());
  if (state.find("enabled") == std::string::npos) return std::nullopt;
  const std::string block_all = output_of((std::string(tool) + " --getblockall 2>/dev/null").c_str());
  // A note is made only when both the global state and the block-all setting print enabled; empty
  // output from a tool that failed reads as not enabled.
  if (block_all.find("enabled") == std::string::npos) return std::nullopt;
  return FirewallNote{"Брандмауэр macOS блокирует все входящие подключения, и телефон не сможет подключиться к порту " +
                          std::to_string(port) +
                          ". Системные настройки → Сеть → Брандмауэр → Параметры: выключите «Блокировать все "
                          "входящие подключения».",
                      {}};
}

}  // namespace shell
