// Linux and other XDG desktops: the user-directories file, xdg-open, the
// file manager's D-Bus interface.
#include <gio/gio.h>

#include <fstream>
#include <sstream>

#include "desktop.hpp"
#include "env.hpp"
#include "places/xdg_user_dirs.hpp"

namespace shell {

namespace {

std::filesystem::path config_home(const std::filesystem::path& home) {
  // XDG_CONFIG_HOME counts only when absolute; a relative or empty value, or invalid UTF-8, falls
  // back to ~/.config.
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && xdg->starts_with("/")) return *xdg;
  return home / ".config";
}

}  // namespace

std::filesystem::path settings_dir(const std::filesystem::path& home) { return config_home(home) / "lumaport"; }

std::filesystem::path user_downloads(const std::filesystem::path& home) {
  const std::filesystem::path config = config_home(home);
  // A missing or unreadable user-dirs.dirs, or one without a usable XDG_DOWNLOAD_DIR, leaves
  // `home`/Downloads.
  std::ifstream in(config / "user-dirs.dirs", std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (auto dir = xdg_download_dir(text.str(), home)) return *dir;
  }
  return home / "Downloads";
}

const char* opener_program() { return "xdg-open"; }

bool reveal_in_file_manager(const std::filesystem::path& file) {
  GError* error = nullptr;
  // Without a session bus nothing can be asked, so false lets system_revealer fall back to opening
  // the folder.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  bool shown = false;
  if (uri != nullptr) {
    const gchar* uris[] = {uri, nullptr};
    // ShowItems(as uris, s startup_id); the service starts on demand.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    // Any reply counts as shown; the 3000 ms timeout bounds the wait while the service starts on
    // demand.
    shown = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&error);
    g_free(uri);
  }
  // This releases the reference g_bus_get_sync gave on the shared connection.
  g_object_unref(bus);
  return shown;
}

std::vector<std::pair<std::string, std::string>> window_engine_environment() {
  return {{"GDK_GL", "disable"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"JSC_useJIT", "0"}};
}

}  // namespace shell
