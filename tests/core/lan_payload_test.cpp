#include <asio/io_context.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "fixture.hpp"
#include "network/lan.hpp"
#include "session/payload.hpp"
#include "session/hosts_watch.hpp"
#include "session/rotation.hpp"

namespace {

using namespace server;
using Hosts = std::vector<std::string>;

// make_address accepts both IPv4 and IPv6 text, so the table can also feed IPv6 addresses that
// must be dropped.
InterfaceAddress ifa(const char* name, const char* address) {
  return {name, asio::ip::make_address(address)};
}

TEST(SelectLanHosts, Table) {
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> interfaces;
    Hosts hosts;
  };
  const Case cases[] = {
      {"Wi-Fi beats a tunnel", {ifa("en0", "192.168.1.23"), ifa("utun3", "10.8.0.2")}, {"192.168.1.23"}},
      {"a Mac: Wi-Fi over peer-to-peer and VM links",
       {ifa("awdl0", "169.254.3.3"), ifa("vmenet0", "192.168.64.1"), ifa("en0", "192.168.0.7")}, {"192.168.0.7"}},
      {"bridge when nothing preferred", {ifa("bridge100", "192.168.64.1"), ifa("lo0", "127.0.0.1")}, {"192.168.64.1"}},
      {"text order, not numeric", {ifa("en0", "192.168.1.9"), ifa("en1", "192.168.1.10")}, {"192.168.1.10", "192.168.1.9"}},
      {"duplicates listed once", {ifa("en0", "10.0.0.5"), ifa("eth1", "10.0.0.5")}, {"10.0.0.5"}},
      {"172 range edges",
       {ifa("eth0", "172.15.0.1"), ifa("eth0", "172.16.0.1"), ifa("eth0", "172.31.255.1"), ifa("eth0", "172.32.0.1")},
       {"172.16.0.1", "172.31.255.1"}},
      {"e and et are not preferred", {ifa("e", "10.0.0.1"), ifa("et", "10.0.0.2"), ifa("bond0", "10.0.0.3")},
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"eth0, en7 and wlan0 preferred", {ifa("eth0", "10.0.0.9"), ifa("en7", "10.0.0.8"), ifa("wlan0", "10.0.0.1"),
                                         ifa("bond0", "10.0.0.4")},
       {"10.0.0.1", "10.0.0.8", "10.0.0.9"}},
      {"names are case-sensitive", {ifa("EN0", "10.0.0.1"), ifa("veth0", "10.0.0.2")}, {"10.0.0.1"}},
      // A Linux laptop on Wi-Fi with Docker, libvirt and a VPN: the Wi-Fi
      // address alone, although 172.17.0.1 sorts first.
      {"Wi-Fi laptop with Docker, VMs and VPNs",
       {ifa("docker0", "172.17.0.1"), ifa("br-5f2a", "172.18.0.1"), ifa("virbr0", "192.168.122.1"),
        ifa("wlp2s0", "192.168.1.23"), ifa("tun0", "10.8.0.2"), ifa("wg0", "10.9.0.2"), ifa("veth12ab", "172.17.0.9"),
        ifa("tailscale0", "10.64.0.1")},
       {"192.168.1.23"}},
      {"an unknown name beats a container bridge", {ifa("docker0", "172.17.0.1"), ifa("usb0", "192.168.42.5")},
       {"192.168.42.5"}},
      {"virtual ones only when nothing else",
       {ifa("docker0", "172.17.0.1"), ifa("wg0", "10.9.0.2"), ifa("lxdbr0", "10.10.0.1"), ifa("zt7", "10.147.0.3")},
       {"10.10.0.1", "10.147.0.3", "10.9.0.2", "172.17.0.1"}},
      {"link-local, public, IPv6 dropped",
       {ifa("en0", "169.254.1.1"), ifa("en0", "8.8.8.8"), ifa("en0", "fe80::1"), ifa("en0", "fd00::1")},
       {"127.0.0.1"}},
      {"nothing at all", {}, {"127.0.0.1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(select_lan_hosts(c.interfaces), c.hosts) << c.what;
}

// The expected kind of each interface name. "br0" must stay other while "br-" names and
// "bridge100" are virtual-only, so the match separates those spellings.
TEST(InterfaceKind, OneTableForLinuxAndMacNames) {
  const std::pair<const char*, InterfaceKind> cases[] = {
      {"wlp2s0", InterfaceKind::preferred},        {"wlan0", InterfaceKind::preferred},
      {"enp3s0", InterfaceKind::preferred},        {"en0", InterfaceKind::preferred},
      {"eth1", InterfaceKind::preferred},          {"bond0", InterfaceKind::other},
      {"usb0", InterfaceKind::other},              {"lo", InterfaceKind::other},
      {"docker0", InterfaceKind::virtual_only},    {"br-1a2b3c", InterfaceKind::virtual_only},
      {"virbr0", InterfaceKind::virtual_only},     {"veth9f8e", InterfaceKind::virtual_only},
      {"lxcbr0", InterfaceKind::virtual_only},     {"lxdbr0", InterfaceKind::virtual_only},
      {"cni0", InterfaceKind::virtual_only},       {"flannel.1", InterfaceKind::virtual_only},
      {"podman0", InterfaceKind::virtual_only},    {"vmnet8", InterfaceKind::virtual_only},
      {"vboxnet0", InterfaceKind::virtual_only},   {"tun0", InterfaceKind::virtual_only},
      {"tap0", InterfaceKind::virtual_only},       {"wg0", InterfaceKind::virtual_only},
      {"tailscale0", InterfaceKind::virtual_only}, {"ztabcdef", InterfaceKind::virtual_only},
      {"bridge100", InterfaceKind::virtual_only},  {"utun3", InterfaceKind::virtual_only},
      {"awdl0", InterfaceKind::virtual_only},      {"llw0", InterfaceKind::virtual_only},
      {"anpi1", InterfaceKind::virtual_only},      {"vmenet0", InterfaceKind::virtual_only},
      {"feth2", InterfaceKind::virtual_only},      {"gif0", InterfaceKind::virtual_only},
      {"stf0", InterfaceKind::virtual_only},       {"ap1", InterfaceKind::other},
      {"br0", InterfaceKind::other},  // a plain Linux bridge often carries the LAN itself
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(interface_kind(name), kind) << name;
}

TEST(LanHosts, NeverEmptyAndOnlyPrivateOrLoopback) {
  // Runs on the real machine, so only properties are checked. make_address_v4 throws on anything
  // that is not IPv4 text, and that fails the test.
  const Hosts hosts = lan_hosts();
  ASSERT_FALSE(hosts.empty());
  for (const auto& h : hosts) {
    const auto a = asio::ip::make_address_v4(h);
    EXPECT_TRUE(is_private_v4(a) || h == "127.0.0.1") << h;
  }
}

TEST(Payload, ByteExactCompactJsonInKeyOrder) {
  testing_support::SessionFixture f;
  f.shared->hosts.assign({"192.168.1.10", "192.168.1.9"});
  f.shared->pin = std::string(64, 'f');
  f.shared->auth.with([](Auth& a) {
    a.token = "00112233445566778899aabbccddeeff";
    a.expires_at = 1700000060;
  });
  // Keys come out sorted with no spaces. p (4242) and s are not set here, so they come from the
  // fixture.
  EXPECT_EQ(payload(*f.shared),
            R"({"e":1700000060,"h":["192.168.1.10","192.168.1.9"],"k":")" + std::string(64, 'f') +
                R"(","p":4242,"s":"0123456789abcdef","t":"00112233445566778899aabbccddeeff","v":1})");
}

TEST(LoopbackFallback, IsTheFallbackAloneAndNothingElse) {
  EXPECT_TRUE(is_loopback_fallback(select_lan_hosts({})));
  // A loopback address and a link-local one leave nothing usable, so the result is the fallback.
  EXPECT_TRUE(is_loopback_fallback(select_lan_hosts({{"lo", asio::ip::make_address("127.0.0.1")},
                                                      {"wlan0", asio::ip::make_address("169.254.3.4")}})));
  EXPECT_FALSE(is_loopback_fallback({"192.168.1.23"}));
  // Loopback next to a real address is not the fallback: only the single-entry list counts.
  EXPECT_FALSE(is_loopback_fallback({"127.0.0.1", "192.168.1.23"}));
}

// The hosts follow what the lister reports; the payload shows them, and the
// presence work (self-check, announcement) is asked for once per new list.
TEST(FollowHosts, NewListsReachThePayloadAndArePresentedOnce) {
  testing_support::SessionFixture f;
  f.shared->hosts.assign({"192.168.1.23"});
  // The lister and the callback run on the io thread while the test reads and changes the same
  // vectors, so all access goes through this mutex.
  std::mutex mutex;
  std::vector<std::string> machine{"192.168.1.23"};
  std::vector<std::vector<std::string>> presented;
  const HostLister list = [&] {
    std::lock_guard lock(mutex);
    return machine;
  };
  const HostsChanged changed = [&](const std::vector<std::string>& hosts) {
    std::lock_guard lock(mutex);
    presented.push_back(hosts);
  };
  const auto set_machine = [&](std::vector<std::string> hosts) {
    std::lock_guard lock(mutex);
    machine = std::move(hosts);
  };
  // Reads the "h" list back out of the payload, the place a client would see the hosts.
  const auto payload_hosts = [&] { return nlohmann::json::parse(payload(*f.shared))["h"]; };
  const auto presented_count = [&] {
    std::lock_guard lock(mutex);
    return presented.size();
  };

  asio::io_context io;
  // The follower runs as a task owned by this Server, polling every 50 ms.
  Server server({TaskHandle::spawn(io.get_executor(), [&] {
                  return follow_hosts(f.shared, list, changed, std::chrono::milliseconds(50));
                })},
                f.shared);
  // run_for bounds the whole test at 5 seconds even if the follower never returns.
  std::thread runner([&] { io.run_for(std::chrono::seconds(5)); });

  // About four polls see the starting list unchanged, and none of them may call the callback.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(presented_count(), 0u) << "an unchanged list is not presented again";

  set_machine({"10.20.30.40"});  // a new DHCP lease, another network
  EXPECT_TRUE(testing_support::eventually([&] { return payload_hosts() == nlohmann::json{"10.20.30.40"}; }));
  set_machine({"127.0.0.1"});  // Wi-Fi off
  EXPECT_TRUE(testing_support::eventually([&] { return payload_hosts() == nlohmann::json{"127.0.0.1"}; }));
  // An extra wait so that a repeated call for the last list would show up before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(mutex);
    // Exactly the two new lists, in the order they appeared.
    EXPECT_EQ(presented, (std::vector<std::vector<std::string>>{{"10.20.30.40"}, {"127.0.0.1"}}));
  }
  // stop() ends run_for early. Without it, join would wait out the full 5 seconds.
  io.stop();
  runner.join();
}

TEST(Payload, RotationChangesOnlyTokenAndExpiry) {
  testing_support::SessionFixture f;
  // A known expiry, so the change made by rotate is visible.
  f.shared->auth.with([](Auth& a) { a.expires_at = 1; });
  const auto before = nlohmann::json::parse(payload(*f.shared));
  rotate(*f.shared, 60);
  const auto after = nlohmann::json::parse(payload(*f.shared));
  // Hosts, pin, port, session id and version all survive the rotation unchanged.
  for (const char* key : {"h", "k", "p", "s", "v"}) EXPECT_EQ(before[key], after[key]) << key;
  EXPECT_NE(before["t"], after["t"]);
  EXPECT_NE(before["e"], after["e"]);
  EXPECT_TRUE(after["p"].is_number());
  EXPECT_TRUE(after["v"].is_number());
}

}  // namespace
