// The firewall checks that need no bus: ufw's files, firewalld's zones, the
// LAN subnet, and the commands shown.
#include <gtest/gtest.h>

#include "notices/firewall.hpp"
#include "fixture.hpp"

namespace {

using namespace shell;
using testing_support::TempDir;
using testing_support::write_file;

// ufw blocks only when ufw.conf has an uncommented ENABLED=yes and the input policy is DROP or
// REJECT. When etc/default/ufw is missing, the policy counts as dropping. When ufw.conf is
// missing, nothing blocks.
TEST(Ufw, BlocksOnlyWhenEnabledWithADroppingOrRejectingInputPolicy) {
  struct Case {
    const char* conf;    // etc/ufw/ufw.conf, null for none
    const char* policy;  // etc/default/ufw, null for none
    bool blocks;
  };
  const Case cases[] = {
      {"ENABLED=yes\nLOGLEVEL=low\n", "DEFAULT_INPUT_POLICY=\"DROP\"\n", true},
      {"# comment\nENABLED=yes\n", "DEFAULT_INPUT_POLICY=\"REJECT\"\n", true},
      {"ENABLED=yes\n", "DEFAULT_INPUT_POLICY=\"ACCEPT\"\n", false},
      {"ENABLED=yes\n", nullptr, true},  // ufw's own default drops
      {"ENABLED=no\n", "DEFAULT_INPUT_POLICY=\"DROP\"\n", false},
      {"#ENABLED=yes\n", "DEFAULT_INPUT_POLICY=\"DROP\"\n", false},
      {nullptr, "DEFAULT_INPUT_POLICY=\"DROP\"\n", false},  // ufw not installed
  };
  for (const auto& c : cases) {
    // Each row gets a fresh root, so files from an earlier row cannot leak into the next one.
    TempDir root;
    std::filesystem::create_directories(root.path() / "etc/ufw");
    std::filesystem::create_directories(root.path() / "etc/default");
    if (c.conf) write_file(root.path() / "etc/ufw/ufw.conf", c.conf);
    if (c.policy) write_file(root.path() / "etc/default/ufw", c.policy);
    // ufw_blocks_incoming reads its files under the given root, so the test never touches the real
    // /etc.
    EXPECT_EQ(ufw_blocks_incoming(root.path()), c.blocks) << (c.conf ? c.conf : "-") << (c.policy ? c.policy : "-");
  }
}

TEST(Firewalld, AZoneOpensThePortByPortRangeRichRuleOrTarget) {
  // The zone is named "public" with target "default" unless a row says otherwise.
  const auto zone = [](std::vector<std::pair<std::string, std::string>> ports, std::vector<std::string> rules,
                       std::string name = "public", std::string target = "default") {
    return ZonePorts{std::move(name), std::move(target), std::move(ports), std::move(rules)};
  };
  EXPECT_FALSE(zone_opens(zone({}, {}), 53117));
  EXPECT_TRUE(zone_opens(zone({{"53117", "tcp"}}, {}), 53117));
  EXPECT_FALSE(zone_opens(zone({{"53117", "udp"}}, {}), 53117));
  EXPECT_TRUE(zone_opens(zone({{"50000-60000", "tcp"}}, {}), 53117));
  // A range ending one below the port does not match, and a malformed entry such as "x" is skipped
  // rather than matched.
  EXPECT_FALSE(zone_opens(zone({{"50000-53116", "tcp"}, {"x", "tcp"}}, {}), 53117));
  EXPECT_TRUE(zone_opens(zone({}, {R"(rule family="ipv4" source address="192.168.1.0/24" port port="53117" protocol="tcp" accept)"}), 53117));
  // A rich rule that rejects the port does not open it.
  EXPECT_FALSE(zone_opens(zone({}, {R"(rule family="ipv4" port port="53117" protocol="tcp" reject)"}), 53117));
  // The port must match as a whole number, so 531170 does not count as 53117.
  EXPECT_FALSE(zone_opens(zone({}, {R"(rule port port="531170" protocol="tcp" accept)"}), 53117));
  // The trusted zone opens every port even with no ports or rules listed, and so does any zone
  // whose target is ACCEPT.
  EXPECT_TRUE(zone_opens(zone({}, {}, "trusted"), 53117));
  EXPECT_TRUE(zone_opens(zone({}, {}, "home", "ACCEPT"), 53117));
}

TEST(LanSubnet, NetworksAndTheCommandsOpenTheLanOnly) {
  EXPECT_EQ(ipv4_network("192.168.1.23", 24), "192.168.1.0/24");
  EXPECT_EQ(ipv4_network("10.20.30.40", 8), "10.0.0.0/8");
  // Host bits past the prefix are cleared. With /20 the third octet 5 (00000101) keeps only its
  // top four bits, 0000, giving 172.16.0.0.
  EXPECT_EQ(ipv4_network("172.16.5.77", 20), "172.16.0.0/20");
  EXPECT_EQ(ipv4_network("192.168.1.23", 32), "192.168.1.23/32");
  EXPECT_EQ(lan_subnet("127.0.0.1")->cidr, "127.0.0.0/8");
  EXPECT_EQ(lan_subnet("127.0.0.1")->interface, "lo");
  // An address that no local interface holds gives no subnet.
  EXPECT_FALSE(lan_subnet("203.0.113.9").has_value());

  const LanSubnet lan{"wlan0", "192.168.1.0/24"};
  // The command allows only the LAN subnet and only TCP on the one port.
  EXPECT_EQ(ufw_note(lan, 53117).command, "sudo ufw allow from 192.168.1.0/24 to any port 53117 proto tcp");
  EXPECT_EQ(firewalld_note("public", lan, 53117).command,
            "sudo firewall-cmd --permanent --zone=public --add-rich-rule='rule family=\"ipv4\" source "
            "address=\"192.168.1.0/24\" port port=\"53117\" protocol=\"tcp\" accept' && sudo firewall-cmd --reload");
  for (const auto& note : {ufw_note(lan, 53117), firewalld_note("public", lan, 53117)}) {
    EXPECT_NE(note.text.find("53117"), std::string::npos);
    // Neither suggested command may open the port to every address, IPv4 or IPv6.
    EXPECT_EQ(note.command.find("0.0.0.0"), std::string::npos);
    EXPECT_EQ(note.command.find("::/0"), std::string::npos);
  }
}

// A zone name from the system bus goes into a command the user pastes into a
// root shell only when it is plain: anything else gives the advice alone.
TEST(FirewalldNote, OnlyPlainZoneNamesGoIntoTheCommand) {
  const LanSubnet lan{"wlan0", "192.168.1.0/24"};
  // Plain names are made of letters, digits, underscores and hyphens.
  for (const std::string zone : {"public", "home", "FedoraWorkstation", "my_zone-2"}) {
    const FirewallNote note = firewalld_note(zone, lan, 53117);
    EXPECT_NE(note.command.find("--zone=" + zone + " "), std::string::npos) << zone;
  }
  // The rejected names include empty ones, whitespace, shell metacharacters, quotes, a newline,
  // non-ASCII letters, a terminal escape and a 65-character name.
  for (const std::string& zone : std::vector<std::string>{"", "a b", "x;reboot", "$(id)", "`id`", "z'one", "z\"one", "a|b", "a&&b", "a\nb",
                                 "зона", "\x1b[31m", std::string(65, 'a')}) {
    const FirewallNote note = firewalld_note(zone, lan, 53117);
    EXPECT_EQ(note.command, "") << zone;
    // A rejected name is not echoed in the advice text either. For the empty name a different
    // marker is searched for, because find("") always matches at position 0.
    EXPECT_EQ(note.text.find(zone.empty() ? "(зона" : zone), std::string::npos) << zone;
    EXPECT_NE(note.text.find("53117"), std::string::npos);
    EXPECT_NE(note.text.find("192.168.1.0/24"), std::string::npos);
  }
}

}  // namespace
