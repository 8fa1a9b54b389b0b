// The advertised LAN addresses follow the machine: another network, a new
// DHCP lease, a cable plugged in, Wi-Fi switched off.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "state/shared.hpp"

namespace server {

// The host list as the machine has it now (lan_hosts in a session).
using HostLister = std::function<std::vector<std::string>()>;
// Told each new host list after it went into `Shared::hosts`.
using HostsChanged = std::function<void(const std::vector<std::string>& hosts)>;

// How often the interfaces are compared: a change shows in the code within
// about this long. A listing is a few tens of microseconds.
inline constexpr auto hosts_check_interval = std::chrono::seconds(1);

// Every `interval`, lists the hosts again; when the list differs from
// `shared->hosts`, stores it (payload readers see it from then on) and calls
// `changed` with it. Runs until cancelled.
asio::awaitable<void> follow_hosts(std::shared_ptr<Shared> shared, HostLister list, HostsChanged changed,
                                   std::chrono::steady_clock::duration interval = hosts_check_interval);

}  // namespace server
