#include "app.hpp"

#include <openssl/ssl.h>

#include <nlohmann/json.hpp>

#include <iostream>

#include "notices/arrival_notices.hpp"
#include "bridge/activity.hpp"
#include "bridge/assets.hpp"
#include "banner.hpp"
#include "bridge/commands.hpp"
#include "places/default_dir.hpp"
#include "base/line_writer.hpp"
#include "base/runtime.hpp"
#include "webview.hpp"

namespace shell {

std::optional<int> run_app(const FolderPlan& folder, std::optional<std::uint16_t> pinned_port) {
  // The process-wide TLS setup, once; a second initialisation is harmless.
  OPENSSL_init_ssl(0, nullptr);
  server::raise_open_file_limit();

  WindowSettings settings;
  if (find_asset(settings.page) == nullptr || find_asset("assets/icon.png") == nullptr) {
    std::cerr << "контекст приложения: встроенные файлы страницы отсутствуют" << std::endl;
    return 101;
  }

  server::Runtime runtime;
  AppState state(folder.dir, folder.missing, pinned_port);
  Commands commands(state, runtime);
  ArrivalNotices notices;
  const auto on_call = [&](WindowDesktop& desktop, const std::string& name, const std::string& args,
                           Respond respond) {
    WindowServices window;
    window.pick = [&desktop](const std::filesystem::path& start, FolderDone done) {
      desktop.choose_folder(start, std::move(done));
    };
    window.copy = [&desktop](const std::string& text) { desktop.copy_text(text); };
    commands.invoke(
        name, args,
        [respond = std::move(respond)](CommandReply reply) {
          if (reply.ok) {
            respond(true, reply.json);
          } else {
            respond(false, nlohmann::json(reply.error).dump());
          }
        },
        std::move(window));
  };
  // Files that arrive while the window is in the background are told about
  // through the desktop's notifications.
  const auto on_tick = [&](WindowDesktop& desktop) {
    const auto server = state.with([](AppState::Inner& inner) { return inner.server; });
    const auto snapshot = server ? std::optional(server::transfers(*server)) : std::nullopt;
    const auto notice = notices.update(snapshot ? &*snapshot : nullptr, desktop.window_active(),
                                       ArrivalNotices::Clock::now());
    if (notice) desktop.notify(notice->title, notice->body);
  };
  const auto arriving = [&]() -> ArrivingNow {
    const auto server = state.with([](AppState::Inner& inner) { return inner.server; });
    return server ? arriving_now(server::transfers(*server).active) : ArrivingNow{};
  };
  // The receiver starts while the window loads (not in a launch that only
  // brings the running window forward): its code is ready when the page asks.
  settings.owned = [&commands] { commands.start_early(); };
  const WindowEnd end = run_webview(settings, on_call, on_tick, arriving);
  // Closing, in an order where nothing is used after it is gone: the
  // receiver stops accepting, the banner fetch in flight gives up, the
  // runtime's threads finish their current job and are joined; only then do
  // the commands and the state they reference go (at the end of the scope).
  state.with([](AppState::Inner& inner) { inner.server.reset(); });
  cancel_banner_fetches();
  runtime.stop();
  if (end.how == WindowEnd::How::no_display) {
    std::cerr << end.error << ": приём в терминале" << std::endl;
    return std::nullopt;
  }
  if (end.how == WindowEnd::How::failed) {
    std::cerr << "ошибка запуска: " << end.error << std::endl;
    return 1;
  }
  if (end.how == WindowEnd::How::handed_over) std::cout << "Lumaport уже открыт: окно показано" << std::endl;
  server::flush_lines(std::chrono::seconds(1));  // the last diagnostics, unless standard error is stuck
  return 0;
}

}  // namespace shell
