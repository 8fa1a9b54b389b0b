// The window and its web page, behind one narrow interface. One backend file
// per platform implements it: linux/webview_gtk.cpp (GTK 3 + WebKitGTK 4.1),
// mac/webview_cocoa.mm (Cocoa + WKWebView).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

struct WindowSettings {
  std::string label = "main";
  std::string title = "Lumaport";   // for the window manager; never drawn
  int width = 420;                  // logical pixels
  int height = 700;
  int min_width = 380;
  int min_height = 620;
  std::string page = "index.html";  // an embedded asset
  // Called once this launch has the window (it was not handed over to a
  // running one), before the page loads: work the page will need can start
  // beside the loading.
  std::function<void()> owned;
};

// Answers one call from the page; callable from any thread, once. `ok` false
// rejects the page's promise with `json` (a JSON string).
using Respond = std::function<void(bool ok, std::string json)>;

using FolderChosen = std::function<void(std::optional<std::filesystem::path>)>;

// What the application asks of the desktop while its window is open. Used
// on the UI thread only.
class WindowDesktop {
 public:
  virtual ~WindowDesktop() = default;
  // The window is the one the user works in (it has the keyboard focus).
  virtual bool window_active() = 0;
  // A desktop notification from the application; best effort, never waits.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // The desktop's own folder chooser over the window, opened at `start`:
  // GtkFileChooserNative (through the desktop portal where there is one),
  // NSOpenPanel as a sheet on the Mac. Returns at once; `done` gets the
  // folder, or nothing when the user cancelled, later on the UI thread.
  // While one chooser is open another request is answered with nothing.
  virtual void choose_folder(const std::filesystem::path& start, FolderChosen done) = 0;
  // Puts `text` on the desktop's clipboard (the one Ctrl+V / ⌘V pastes).
  virtual void copy_text(const std::string& text) = 0;
};

// A call from the page: command name and its arguments as JSON text, with
// the desktop around the window. Runs on the UI thread and must not block it.
using CallHandler = std::function<void(WindowDesktop& desktop, const std::string& name, const std::string& args,
                                       Respond respond)>;

// Called on the UI thread about twice a second while the window is open.
using Tick = std::function<void(WindowDesktop& desktop)>;

// What is arriving now: how many files, and the one with most left to
// come, with how far it got. The window's close button asks the
// close_question() while any are; a stop signal closes without asking.
struct ArrivingNow {
  std::size_t count = 0;
  std::string name;
  int percent = 0;
};
// Called on the UI thread; must not block.
using Arriving = std::function<ArrivingNow()>;

// True when a window can be shown to this process's user: on Linux a
// display (X11 or Wayland) is configured; on macOS always.
bool display_available();

// The application's identity on the desktop: the AppStream id, the D-Bus
// name that keeps to one window per user, and the macOS bundle id.
inline constexpr const char* application_id = "app.lumaport.Lumaport";

// How run_webview ended.
struct WindowEnd {
  enum class How {
    closed,       // the user closed the window (or a stop signal did)
    handed_over,  // the application was already running: its window was brought forward instead
    no_display,   // the display could not be opened; `error` says which
    failed,       // the window could not be started; `error` says why
  };
  How how = How::closed;
  std::string error;
};

// Opens the window (centred, resizable, title hidden, the page reaching under
// a transparent title area with the window buttons over its top corner, on
// the side the desktop puts them: the user's GTK layout, the Mac's left),
// serves the embedded assets under the application's own scheme, exposes
// window.lumaport.core.invoke(name, args) to the page, and runs the UI loop
// on the calling (main) thread until the window is closed, calling `on_tick`
// meanwhile. When this user's application already shows its window, that
// window comes forward and nothing opens here (handed_over); where there is
// no way to find it (no session bus), every launch stands alone.
WindowEnd run_webview(const WindowSettings& settings, CallHandler on_call, Tick on_tick = {}, Arriving arriving = {});

// Said when receiving stops with files unfinished.
inline constexpr std::string_view kept_part_text = "Полученная часть останется: приём можно продолжить";

// The close question's words, naming what it counts: "Принимается
// файлов: 2 (VID_0003.mp4 — 64 %…). Прервать приём?" ("…" when more than
// that one arrive). What arrived is kept, and a later launch continues it.
inline std::string close_question(const ArrivingNow& now) {
  std::string text = "Принимается файлов: " + std::to_string(now.count);
  if (!now.name.empty()) {
    text += " (" + now.name + " — " + std::to_string(now.percent) + " %" + (now.count > 1 ? "…" : "") + ")";
  }
  return text + ". Прервать приём?\n\n" + std::string(kept_part_text);
}

// The page script that defines window.lumaport.core.invoke; platform
// backends inject it before the page's own scripts run. `post` is the
// expression that delivers one message text to the native side.
std::string bridge_script(const std::string& post);

}  // namespace shell
