// Linux: ufw from its files, firewalld over the system bus.
#include <gio/gio.h>

#include "env.hpp"
#include "notices/firewall.hpp"

namespace shell {

namespace {

constexpr const char* firewalld_name = "org.fedoraproject.FirewallD1";
constexpr const char* firewalld_path = "/org/fedoraproject/FirewallD1";
constexpr const char* zone_interface = "org.fedoraproject.FirewallD1.zone";

// One call to firewalld, waiting at most 2 s; null on any failure.
GVariant* ask(GDBusConnection* bus, const char* interface, const char* method, GVariant* args, const char* type) {
  return g_dbus_connection_call_sync(bus, firewalld_name, firewalld_path, interface, method, args,
                                     G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
}

std::optional<std::string> ask_text(GDBusConnection* bus, const char* interface, const char* method, GVariant* args) {
  GVariant* reply = ask(bus, interface, method, args, "(s)");
  if (reply == nullptr) return std::nullopt;
  const gchar* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  std::string value = text;
  g_variant_unref(reply);
  return value;
}

// The zone of the interface that carries the LAN address, as firewalld
// knows it: nothing when firewalld does not run.
std::optional<ZonePorts> firewalld_zone(const std::string& interface) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus == nullptr) return std::nullopt;
  std::optional<ZonePorts> zone;
  auto name = ask_text(bus, zone_interface, "getZoneOfInterface", g_variant_new("(s)", interface.c_str()));
  if (name && name->empty()) name = ask_text(bus, firewalld_name, "getDefaultZone", nullptr);
  if (name && !name->empty()) {
    zone = ZonePorts{*name, {}, {}, {}};
    if (GVariant* reply = ask(bus, zone_interface, "getPorts", g_variant_new("(s)", name->c_str()), "(aas)")) {
      GVariantIter* pairs = nullptr;
      g_variant_get(reply, "(aas)", &pairs);
      GVariantIter* pair = nullptr;
      while (g_variant_iter_loop(pairs, "as", &pair)) {
        const gchar* port = nullptr;
        const gchar* protocol = nullptr;
        if (g_variant_iter_next(pair, "&s", &port) && g_variant_iter_next(pair, "&s", &protocol)) {
          zone->ports.emplace_back(port, protocol);
        }
      }
      g_variant_iter_free(pairs);
      g_variant_unref(reply);
    }
    if (GVariant* reply = ask(bus, zone_interface, "getRichRules", g_variant_new("(s)", name->c_str()), "(as)")) {
      GVariantIter* rules = nullptr;
      g_variant_get(reply, "(as)", &rules);
      const gchar* rule = nullptr;
      while (g_variant_iter_loop(rules, "&s", &rule)) zone->rich_rules.emplace_back(rule);
      g_variant_iter_free(rules);
      g_variant_unref(reply);
    }
    // Newer firewalld says the zone's target; an older one answers nothing here.
    if (GVariant* reply = ask(bus, zone_interface, "getZoneSettings2", g_variant_new("(s)", name->c_str()), "(a{sv})")) {
      GVariant* settings = g_variant_get_child_value(reply, 0);
      const gchar* target = nullptr;
      if (g_variant_lookup(settings, "target", "&s", &target)) zone->target = target;
      g_variant_unref(settings);
      g_variant_unref(reply);
    }
  }
  g_object_unref(bus);
  return zone;
}

}  // namespace

std::optional<FirewallNote> firewall_note(const std::string& host, std::uint16_t port) {
  // The loopback fallback (no network) has no phone to let in.
  if (host.starts_with("127.")) return std::nullopt;
  const auto lan = lan_subnet(host);
  if (!lan) return std::nullopt;
  // Tests point this at a folder of their own; a real system reads "/".
  const auto root = env_text("LUMAPORT_FIREWALL_ROOT");
  if (ufw_blocks_incoming(root && !root->empty() ? std::filesystem::path(*root) : std::filesystem::path("/"))) {
    return ufw_note(*lan, port);
  }
  if (const auto zone = firewalld_zone(lan->interface); zone && !zone_opens(*zone, port)) {
    return firewalld_note(zone->name, *lan, port);
  }
  return std::nullopt;
}

}  // namespace shell
