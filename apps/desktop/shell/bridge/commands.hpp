// The commands the page may call.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <string>

#include <asio/strand.hpp>

#include "app_state.hpp"
#include "launch.hpp"
#include "places/settings.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace shell {

inline constexpr const char* not_started = "сессия не запущена";
// Said in the window when no file manager could show a folder or a file.
inline const std::string cannot_show = "Не удалось открыть папку: ";

// A command's answer: a JSON value on success, or the error text that
// rejects the page's call.
struct CommandReply {
  bool ok = false;
  std::string json;   // the value (ok) ...
  std::string error;  // ... or the one error string (not ok)
};
using ReplyFn = std::function<void(CommandReply)>;

// Asks the user for a folder with the desktop's own chooser, opened at
// `start`; `done` gets the folder, or nothing when the user cancelled. Called
// on the UI thread; `done` comes later on it.
using FolderDone = std::function<void(std::optional<std::filesystem::path>)>;
using FolderPicker = std::function<void(const std::filesystem::path& start, FolderDone done)>;

// What the window offers the commands, on the UI thread; either may be empty.
struct WindowServices {
  FolderPicker pick;                               // the desktop's folder chooser
  std::function<void(const std::string&)> copy;    // puts text on the clipboard
};

class Commands {
 public:
  Commands(AppState& state, server::Runtime& runtime, Opener opener = system_opener(),
           Revealer revealer = system_revealer(), SettingsFile settings = SettingsFile());

  // Runs command `name` with `args` (a JSON object's text; empty means none).
  // start_session and qr_state run as tasks on the runtime, banner on the
  // blocking pool, so `reply` may come from another thread, later;
  // activity runs on the runtime and show_file on the blocking pool too;
  // open_folder and open_url on the blocking pool too (they wait for the
  // file manager's first moments); refusals answer before returning.
  // choose_folder asks the window's chooser and then runs use_folder on the
  // blocking pool; copy_text {"text"} puts text on the clipboard; without
  // the window's service each is refused.
  void invoke(const std::string& name, const std::string& args, ReplyFn reply, WindowServices window = {});

  // The bodies, as the tasks run them. Replies are compact JSON with fields
  // in declaration order.
  // FolderView {"dir","short","notice"}: the receive folder, as a person
  // reads it (short_folder), and what must be said about it (a kept folder
  // missing, a folder that cannot be written) or null.
  // The session is started once: a call while it runs (the page asking
  // after start_early, or asking again) gets the running one.
  CommandReply start_session();
  // Starts the session on the blocking pool now, while the window loads,
  // so the page's start_session finds it running and draws the first code
  // as soon as it is ready.
  void start_early();
  // Makes `dir` the receive folder at once (the session, its code and port
  // stay; uploads under way finish where they began), moves the session
  // file there and keeps the choice in the settings. FolderView, or the
  // error "папка: …" when it cannot be opened (nothing changes then).
  CommandReply use_folder(const std::filesystem::path& dir);
  // FirewallNote {"text","command","port"} when the desktop's firewall may
  // keep phones out of this session's port and the user has not dismissed
  // the note for that port; null otherwise (and before the session starts).
  CommandReply firewall();
  // null; the note for this session's port is not shown again.
  CommandReply dismiss_firewall();
  // QrState {"payload","svg","seconds_left","offline"}; "offline" is true
  // while the machine has no network and the code holds only the loopback
  // fallback, which the page then says in words.
  CommandReply qr_state();
  CommandReply banner();         // Banner or null
  CommandReply open_folder();    // null
  CommandReply open_url(const std::string& args);  // null; opens only http:// and https:// links
  // See activity.hpp; {"since": n} asks only for completed files from the
  // n-th on. Empty lists before the session starts.
  CommandReply activity(const std::string& args = {});
  // null; shows the received file {"id"} in the file manager. Only a file
  // this session received and still lists can be shown.
  CommandReply show_file(const std::string& args);

 private:
  AppState& state_;
  server::Runtime& runtime_;
  Opener opener_;
  Revealer revealer_;
  SettingsFile settings_;
  std::mutex starting_;
  static void say_first_code();  // one start at a time: the early one and the page's meet here
  // Folder choices, applied one after the other in the order they were
  // made: the window, the receiver and the session file end on the last.
  asio::strand<asio::any_io_executor> choices_;

  // The last drawing: the payload changes once per rotation while the window
  // asks every second, and the encoder's mask search costs about 2 ms.
  std::mutex drawing_mutex_;
  std::string drawn_payload_;
  std::string drawn_svg_;
};

}  // namespace shell
