// The Linux backend of webview.hpp: GTK 3 and WebKitGTK 4.1, built as the
// window module (see window_module.hpp).
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "bridge/assets.hpp"
#include "bridge/bridge_message.hpp"
#include "linux/decoration_layout.hpp"
#include "linux/notification_markup.hpp"
#include "linux/webview_gtk_shims.hpp"
#include "linux/window_module.hpp"

namespace shell {

namespace {

constexpr const char* scheme = "lumaport";

// The freedesktop notification service on the session bus. Whether it
// reads bodies as markup is asked once, without waiting: notices sent
// before the answer wait for it.
class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  ~Notifier() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  void notify(const std::string& title, const std::string& body) {
    if (bus_ == nullptr && !bus_tried_) {
      bus_tried_ = true;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    }
    if (bus_ == nullptr) return;
    waiting_.emplace_back(title, body);
    if (markup_known_) {
      send_waiting();
    } else if (!asking_) {
      asking_ = true;
      g_dbus_connection_call(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_capabilities,
                             new std::weak_ptr<Notifier>(weak_from_this()));
    }
  }

 private:
  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<Notifier>> weak(static_cast<std::weak_ptr<Notifier>*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    bool markup = false;
    if (reply != nullptr) {
      GVariantIter* capabilities = nullptr;
      const gchar* capability = nullptr;
      g_variant_get(reply, "(as)", &capabilities);
      while (g_variant_iter_loop(capabilities, "&s", &capability)) {
        if (g_strcmp0(capability, "body-markup") == 0) markup = true;
      }
      g_variant_iter_free(capabilities);
      g_variant_unref(reply);
    }
    if (auto self = weak->lock()) {
      self->markup_known_ = true;
      self->markup_ = markup;
      self->send_waiting();
    }
  }

  void send_waiting() {
    for (const auto& [title, body] : waiting_) send(title, markup_ ? escape_notification_markup(body) : body);
    waiting_.clear();
  }

  void send(const std::string& title, const std::string& body) {
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Ties the notice to the launcher, so the desktop shows its icon and name.
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("lumaport"));
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
    // expire_timeout); fire and forget: no reply is awaited.
    g_dbus_connection_call(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", "Lumaport", 0U, "lumaport", title.c_str(), body.c_str(),
                                         nullptr, &hints, -1),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  }

  GDBusConnection* bus_ = nullptr;
  bool bus_tried_ = false;
  bool asking_ = false;
  bool markup_known_ = false;
  bool markup_ = false;
  std::vector<std::pair<std::string, std::string>> waiting_;
};

// Notifications, and the window's focus from GTK.
class GtkDesktop final : public WindowDesktop {
 public:
  explicit GtkDesktop(GtkWidget* window) : window_(window) {}

  bool window_active() override { return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE; }
  void notify(const std::string& title, const std::string& body) override { notifier_->notify(title, body); }

  void copy_text(const std::string& text) override {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
  }

  void choose_folder(const std::filesystem::path& start, FolderChosen done) override {
    if (choosing_) {
      done(std::nullopt);
      return;
    }
    choosing_ = true;
    // Native: through the desktop portal where one runs (Flatpak, GNOME,
    // Plasma), so the user gets the chooser of their own desktop.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Куда сохранять файлы", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Выбрать", "Отмена");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    auto* pending = new PendingChoice{this, std::move(done)};
    g_signal_connect(chooser, "response", G_CALLBACK(on_chosen), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

 private:
  struct PendingChoice {
    GtkDesktop* desktop;
    FolderChosen done;
  };

  static void on_chosen(GtkNativeDialog* chooser, gint response, gpointer data) {
    std::unique_ptr<PendingChoice> pending(static_cast<PendingChoice*>(data));
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        chosen = std::filesystem::path(name);
        g_free(name);
      }
    }
    pending->desktop->choosing_ = false;
    g_object_unref(chooser);
    pending->done(std::move(chosen));
  }

  GtkWidget* window_;
  bool choosing_ = false;
  std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>();
};

// Lives as long as the UI loop; replies that arrive after the window closed
// find `open` false and are dropped.
struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  CallHandler on_call;
  Tick on_tick;
  std::unique_ptr<GtkDesktop> desktop;
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(true);
};

// Serves lumaport://app/<path> from the embedded, compressed assets.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const Asset* asset = find_asset(webkit_uri_scheme_request_get_path(request));
  if (asset == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* compressed =
      g_memory_input_stream_new_from_data(asset->gzip.data(), static_cast<gssize>(asset->gzip.size()), nullptr);
  GConverter* gunzip = G_CONVERTER(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
  GInputStream* stream = g_converter_input_stream_new(compressed, gunzip);
  webkit_uri_scheme_request_finish(request, stream, -1, std::string(asset->mime).c_str());
  g_object_unref(stream);
  g_object_unref(gunzip);
  g_object_unref(compressed);
}

// Delivers a reply on the UI thread, as a call of the bridge's settle().
struct PendingReply {
  Window* window;
  std::shared_ptr<std::atomic<bool>> open;
  std::string script;
};

gboolean deliver_reply(gpointer data) {
  std::unique_ptr<PendingReply> reply(static_cast<PendingReply*>(data));
  if (reply->open->load()) gtk_shims::run_script(reply->window->view, reply->script);
  return G_SOURCE_REMOVE;
}

void begin_drag(Window& w) {
  GdkDisplay* display = gtk_widget_get_display(w.window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = gdk_seat_get_pointer(seat);
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, gtk_get_current_event_time());
}

void on_message(WebKitUserContentManager*, gpointer message, gpointer user) {
  auto& w = *static_cast<Window*>(user);
  const BridgeMessage message_read = parse_bridge_message(gtk_shims::message_text(message));
  if (std::holds_alternative<BridgeDrag>(message_read)) {
    begin_drag(w);
    return;
  }
  std::int64_t id = 0;
  std::string name;
  std::string args;
  if (const auto* call = std::get_if<BridgeCall>(&message_read)) {
    id = call->id;
    name = call->name;
    args = call->args;
  } else if (const auto* invalid = std::get_if<BridgeInvalid>(&message_read); invalid->id) {
    id = *invalid->id;  // answered below with the argument error
  } else {
    return;
  }
  Respond respond = [window = &w, open = w.open, id](bool ok, std::string json) {
    // The value goes in as a JSON literal (pure ASCII), so no reply can
    // become code in the page.
    const auto value = nlohmann::json::parse(json, nullptr, false);
    const std::string literal = value.is_discarded() ? "null" : value.dump(-1, ' ', true);
    auto* pending = new PendingReply{window, open,
                                     "window.lumaport.__settle(" + std::to_string(id) + "," + (ok ? "true" : "false") +
                                         "," + literal + ");"};
    g_main_context_invoke(nullptr, deliver_reply, pending);
  };
  if (std::holds_alternative<BridgeInvalid>(message_read)) {
    respond(false, nlohmann::json("неверный вызов команды").dump());
    return;
  }
  w.on_call(*w.desktop, name, args, std::move(respond));
}

// Only our own pages load in the window, and no page opens another window;
// anything else is refused (links go to the browser through open_url).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && is_app_uri(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A page asking for a new web view (window.open, target=_blank) gets none.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The window buttons float over the page's top corner on a transparent bar,
// on the side the user's desktop puts them; the rest of the top strip
// belongs to the page (and its drag regions).
GtkWidget* make_window_buttons() {
  gchar* setting = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-decoration-layout", &setting, nullptr);
  const WindowButtons buttons = window_buttons(setting != nullptr ? setting : "");
  g_free(setting);
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), buttons.layout.c_str());
  gtk_widget_set_halign(bar, buttons.side == WindowButtons::Side::left    ? GTK_ALIGN_START
                             : buttons.side == WindowButtons::Side::right ? GTK_ALIGN_END
                                                                          : GTK_ALIGN_FILL);
  gtk_widget_set_valign(bar, GTK_ALIGN_START);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "headerbar { background: transparent; border: none; box-shadow: none;"
                                  " min-height: 0; padding: 6px 10px; }",
                                  -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  return bar;
}

// Which display could not be opened, in the words a user set it with.
std::string display_failure() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  std::string named = wayland != nullptr && *wayland != '\0' ? std::string("WAYLAND_DISPLAY=") + wayland
                      : x11 != nullptr                       ? std::string("DISPLAY=") + x11
                                                             : std::string();
  return "не удалось открыть дисплей" + (named.empty() ? std::string() : " (" + named + ")");
}

// One window per user: the first launch owns the application's name on the
// session bus; a later one asks it to come forward and goes. Null when this
// launch is the later one. Without a session bus GLib registers the
// application as a local one, and each launch stands alone.
GtkApplication* claim_application(bool& handed_over) {
  handed_over = false;
  GtkApplication* app = gtk_application_new(application_id, GApplicationFlags{});
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    // The bus refused us (rare): a window of our own rather than none.
    g_clear_error(&error);
    g_object_unref(app);
    return nullptr;
  }
  if (g_application_get_is_remote(G_APPLICATION(app))) {
    // The running one presents its window. g_application_run() is GLib's way
    // for a remote instance: it sends the activation, waits for it to go out
    // and lets go of the bus registration, so nothing warns at exit.
    g_application_run(G_APPLICATION(app), 0, nullptr);
    g_object_unref(app);
    handed_over = true;
    return nullptr;
  }
  return app;
}

// × while files arrive: asked, in the window, whether to stop receiving.
// True when the window may close. `open` points at the question while it is
// shown, so a stop signal can answer it.
bool may_close(GtkWindow* window, const ArrivingNow& arriving, GtkWidget** open) {
  if (arriving.count == 0) return true;
  GtkWidget* dialog = gtk_message_dialog_new(window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             close_question(arriving).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Lumaport");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Продолжить приём", GTK_RESPONSE_CANCEL, "Прервать", GTK_RESPONSE_ACCEPT,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  *open = dialog;
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  *open = nullptr;
  gtk_widget_destroy(dialog);
  return response == GTK_RESPONSE_ACCEPT;
}

WindowEnd run_gtk_window(const WindowSettings& settings, CallHandler on_call, Tick on_tick, Arriving arriving) {
  // WM_CLASS "lumaport"/"Lumaport": the desktop entry's StartupWMClass
  // ties the window to its launcher and icon.
  g_set_prgname("lumaport");
  if (!gtk_init_check(nullptr, nullptr)) return {WindowEnd::How::no_display, display_failure()};
  if (find_asset(settings.page) == nullptr) return {WindowEnd::How::failed, "нет страницы " + settings.page};
  bool handed_over = false;
  GtkApplication* app = claim_application(handed_over);
  if (handed_over) return {WindowEnd::How::handed_over, {}};
  if (settings.owned) settings.owned();

  Window w;
  w.on_call = std::move(on_call);
  w.on_tick = std::move(on_tick);

  // Ephemeral: the page keeps nothing (no storage, no cache worth a disk),
  // and every asset comes from the shell itself.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, scheme, serve_asset, nullptr, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge = bridge_script("window.webkit.messageHandlers.lumaport.postMessage(message)");
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::lumaport", G_CALLBACK(on_message), &w);
  webkit_user_content_manager_register_script_message_handler(content, "lumaport");

  w.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);  // the view holds it
  // Software rendering of the damaged region only. Composited, every frame of
  // any animation redraws the whole page, and where there is no GPU (many
  // virtual machines, Xvfb) that is OpenGL in software: about half a core for
  // a countdown bar. The page is small and still; it needs no GPU.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w.view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(w.view, "create", G_CALLBACK(on_create), nullptr);
  GdkRGBA background{0.027, 0.031, 0.051, 1.0};  // the page's own dark, shown before it paints
  webkit_web_view_set_background_color(w.view, &background);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(w.window, settings.label.c_str());
  gtk_window_set_title(GTK_WINDOW(w.window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), settings.width, settings.height);
  GdkGeometry hints{};
  hints.min_width = settings.min_width;
  hints.min_height = settings.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(w.window), TRUE);
  // An empty title bar: the frame and its shadow stay, the title row goes.
  GtkWidget* no_title = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GtkCssProvider* flat = gtk_css_provider_new();
  gtk_css_provider_load_from_data(flat, "box { min-height: 0; padding: 0; border: 0; background: transparent; }", -1,
                                  nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(no_title), GTK_STYLE_PROVIDER(flat),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(flat);
  gtk_window_set_titlebar(GTK_WINDOW(w.window), no_title);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(w.view));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), make_window_buttons());
  gtk_container_add(GTK_CONTAINER(w.window), overlay);
  g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  // Ctrl-C in the terminal, a polite kill and a hang-up (logging out) end
  // the application in order, whatever is on screen. The window is
  // destroyed rather than asked to close: while a modal question is up, GTK
  // drops a close request for the window behind it.
  struct CloseOnSignal {
    GtkWidget* window = nullptr;  // null once destroyed
    GtkWidget* question = nullptr;  // the close question while it is shown
    Arriving arriving;
  };
  static CloseOnSignal on_signal;  // one window per process
  on_signal.window = w.window;
  on_signal.arriving = std::move(arriving);
  g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<CloseOnSignal*>(data)->window = nullptr;
                   }), &on_signal);
  const auto close_window = +[](gpointer data) -> gboolean {
    auto* state = static_cast<CloseOnSignal*>(data);
    if (state->question != nullptr) {
      // "Прервать" on the user's behalf: the × that asked closes the window.
      gtk_dialog_response(GTK_DIALOG(state->question), GTK_RESPONSE_ACCEPT);
    } else if (state->window != nullptr) {
      gtk_widget_destroy(state->window);
    }
    return G_SOURCE_CONTINUE;
  };
  // The close button asks first while files arrive; "Продолжить приём"
  // leaves everything as it was, and the next × asks again.
  g_signal_connect(w.window, "delete-event", G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer data) -> gboolean {
                     auto* state = static_cast<CloseOnSignal*>(data);
                     if (!state->arriving || state->question != nullptr) return state->question != nullptr;
                     return may_close(GTK_WINDOW(window), state->arriving(), &state->question) ? FALSE : TRUE;
                   }), &on_signal);
  g_unix_signal_add(SIGINT, close_window, &on_signal);
  g_unix_signal_add(SIGTERM, close_window, &on_signal);
  g_unix_signal_add(SIGHUP, close_window, &on_signal);

  gulong on_activate = 0;
  if (app != nullptr) {
    gtk_application_add_window(app, GTK_WINDOW(w.window));
    // A second launch activates us: the window comes to the front, where
    // the user looks for it.
    on_activate = g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer window) {
                                     gtk_window_present(GTK_WINDOW(window));
                                   }), w.window);
  }

  w.desktop = std::make_unique<GtkDesktop>(w.window);
  guint ticker = 0;
  if (w.on_tick) {
    ticker = g_timeout_add(500, +[](gpointer data) -> gboolean {
      auto& window = *static_cast<Window*>(data);
      window.on_tick(*window.desktop);
      return G_SOURCE_CONTINUE;
    }, &w);
  }

  const std::string uri = std::string(scheme) + "://app/" + settings.page;
  webkit_web_view_load_uri(w.view, uri.c_str());
  gtk_widget_show_all(w.window);
  gtk_window_present(GTK_WINDOW(w.window));
  gtk_main();
  if (ticker != 0) g_source_remove(ticker);
  w.open->store(false);
  if (app != nullptr) {
    g_signal_handler_disconnect(app, on_activate);  // the window it presents is gone
    g_object_unref(app);
  }
  return {};
}

}  // namespace

}  // namespace shell

extern "C" __attribute__((visibility("default"))) void lumaport_window_run(const shell::WindowSettings& settings,
                                                                            shell::CallHandler& on_call,
                                                                            shell::Tick& on_tick,
                                                                            shell::Arriving& arriving,
                                                                            shell::WindowEnd& end) {
  // Checked at build time: the entry has the type the program calls it by.
  static_assert(std::is_same_v<decltype(&lumaport_window_run), shell::WindowModuleEntry>);
  end = shell::run_gtk_window(settings, std::move(on_call), std::move(on_tick), std::move(arriving));
}
