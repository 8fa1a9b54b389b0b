#include "bridge/commands.hpp"

#include <iostream>

#include "env.hpp"

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "banner.hpp"
#include "bridge/activity.hpp"
#include "places/default_dir.hpp"
#include "notices/firewall.hpp"
#include "places/file_choices.hpp"
#include "places/port_choice.hpp"
#include "session/payload.hpp"
#include "session/qr.hpp"
#include "places/session_file.hpp"
#include "session/start.hpp"

namespace shell {

namespace {

using nlohmann::ordered_json;

std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

CommandReply success(std::string json) { return {true, std::move(json), {}}; }

// The named argument from the page's arguments object (JSON text; empty
// means none), or null when the text, the object or the argument is missing.
nlohmann::json argument(const std::string& args, const char* name) {
  const auto parsed = nlohmann::json::parse(args.empty() ? "{}" : args, nullptr, false);
  if (!parsed.is_object()) return nullptr;
  const auto found = parsed.find(name);
  return found == parsed.end() ? nlohmann::json(nullptr) : *found;
}
CommandReply failure(std::string error) { return {false, {}, std::move(error)}; }

// What the window shows of the receive folder.
std::string folder_view(const AppState::Inner& inner) {
  const std::filesystem::path home = home_dir();
  ordered_json view;
  view["dir"] = inner.dir.string();
  view["short"] = short_folder(inner.dir, home);
  if (!inner.writable) {
    view["notice"] = unwritable_folder_notice(inner.dir, home);
  } else if (inner.missing) {
    view["notice"] = missing_folder_notice(*inner.missing, inner.dir, home);
  } else {
    view["notice"] = nullptr;
  }
  return compact(view);
}

}  // namespace

Commands::Commands(AppState& state, server::Runtime& runtime, Opener opener, Revealer revealer, SettingsFile settings)
    : state_(state),
      runtime_(runtime),
      opener_(std::move(opener)),
      revealer_(std::move(revealer)),
      settings_(std::move(settings)),
      choices_(asio::make_strand(runtime.files())) {}

void Commands::invoke(const std::string& name, const std::string& args, ReplyFn reply, WindowServices window) {
  if (name == "copy_text") {
    const auto text = argument(args, "text");
    if (!text.is_string()) {
      reply(failure("copy_text: нужен строковый аргумент text"));
    } else if (!window.copy) {
      reply(failure("буфер обмена недоступен"));
    } else {
      window.copy(text.get<std::string>());
      reply(success("null"));
    }
  } else if (name == "firewall") {
    // Reads files and asks the system bus: the blocking pool.
    asio::post(runtime_.files(), [this, reply = std::move(reply)] { reply(firewall()); });
  } else if (name == "dismiss_firewall") {
    asio::post(runtime_.files(), [this, reply = std::move(reply)] { reply(dismiss_firewall()); });
  } else if (name == "choose_folder") {
    auto pick = std::move(window.pick);
    if (!pick) {
      reply(failure("выбор папки недоступен"));
      return;
    }
    const auto start = state_.with([](AppState::Inner& inner) { return inner.dir; });
    pick(start, [this, reply = std::move(reply)](std::optional<std::filesystem::path> chosen) {
      if (!chosen) {
        reply(success("null"));  // cancelled: nothing changes
        return;
      }
      // Opening and checking the folder touches the disk: the blocking
      // pool, one choice at a time in the order they were made.
      asio::post(choices_, [this, dir = std::move(*chosen), reply] { reply(use_folder(dir)); });
    });
  } else if (name == "start_session") {
    if (env_text("LUMAPORT_TIMINGS")) std::cerr << "страница просит сеанс: " << since_launch().count() << " мс" << std::endl;
    // Folder creation and key generation block briefly: the blocking pool.
    asio::post(runtime_.files(), [this, reply = std::move(reply)] { reply(start_session()); });
  } else if (name == "qr_state") {
    asio::post(runtime_.network(), [this, reply = std::move(reply)] { reply(qr_state()); });
  } else if (name == "banner") {
    asio::post(runtime_.files(), [this, reply = std::move(reply)] { reply(banner()); });
  } else if (name == "activity") {
    asio::post(runtime_.network(), [this, args, reply = std::move(reply)] { reply(activity(args)); });
  } else if (name == "show_file") {
    // The file manager is asked over D-Bus, which may take a moment.
    asio::post(runtime_.files(), [this, args, reply = std::move(reply)] { reply(show_file(args)); });
  } else if (name == "open_folder") {
    // Starting the file manager waits for its first moments: off the UI thread.
    asio::post(runtime_.files(), [this, reply = std::move(reply)] { reply(open_folder()); });
  } else if (name == "open_url") {
    asio::post(runtime_.files(), [this, args, reply = std::move(reply)] { reply(open_url(args)); });
  } else {
    reply(failure("неизвестная команда: " + name));
  }
}

void Commands::start_early() {
  asio::post(runtime_.files(), [this] { start_session(); });
}

CommandReply Commands::start_session() {
  const std::lock_guard one_at_a_time(starting_);
  struct Said {
    ~Said() {
      if (env_text("LUMAPORT_TIMINGS")) std::cerr << "сеанс готов: " << since_launch().count() << " мс" << std::endl;
    }
  } said;
  // Plain copies, not a structured binding: the lambdas below capture them.
  std::filesystem::path dir;
  std::optional<std::uint16_t> pinned;
  std::optional<std::string> running;
  state_.with([&](AppState::Inner& inner) {
    dir = inner.dir;
    pinned = inner.pinned_port;
    if (inner.server) running = folder_view(inner);
  });
  if (running) return success(std::move(*running));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failure("папка: " + ec.message());

  const server::PortRequest port = port_request(pinned, settings_);
  auto started = server::start(runtime_, dir, port, receive_policy(settings_));
  if (!started) return failure("не удалось поднять сервер: " + started.error().text);
  std::shared_ptr<server::Server> server = std::move(started).value();
  std::optional<std::string> port_notice = keep_port(port, server::session(*server).port, settings_);
  write_session_file(dir, server::session(*server), server::payload(*server));
  // Said now rather than as a 500 for every file the phone sends.
  const bool writable = server::folder_writable(*server);

  std::string view = state_.with([&](AppState::Inner& inner) {
    inner.dir = dir;
    inner.writable = writable;
    inner.port_notice = port_notice;
    inner.server = server;
    return folder_view(inner);
  });
  return success(std::move(view));
}

CommandReply Commands::use_folder(const std::filesystem::path& dir) {
  std::shared_ptr<server::Server> server;
  std::filesystem::path old_dir;
  state_.with([&](AppState::Inner& inner) {
    server = inner.server;
    old_dir = inner.dir;
  });
  bool writable = true;
  if (server) {
    if (auto error = server::change_folder(*server, dir)) return failure(error->text);
    // The session file follows the folder: tools find the session where
    // its files go, and the old folder keeps no live token.
    write_session_file(dir, server::session(*server), server::payload(*server));
    std::error_code ec;
    if (!std::filesystem::equivalent(old_dir, dir, ec) &&
        std::filesystem::is_regular_file(std::filesystem::symlink_status(old_dir / session_file_name, ec))) {
      std::filesystem::remove(old_dir / session_file_name, ec);
    }
    writable = server::folder_writable(*server);
  } else {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      return failure("папка: " + (ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message()));
    }
  }
  settings_.set("folder", dir.string());
  return success(state_.with([&](AppState::Inner& inner) {
    inner.dir = dir;
    inner.missing.reset();
    inner.writable = writable;
    return folder_view(inner);
  }));
}

CommandReply Commands::qr_state() {
  const auto server = state_.with([](AppState::Inner& inner) { return inner.server; });
  if (!server) return failure(not_started);
  const std::string payload = server::payload(*server);

  std::string svg;
  {
    std::lock_guard lock(drawing_mutex_);
    if (payload == drawn_payload_) svg = drawn_svg_;
  }
  if (svg.empty()) {
    auto drawn = qr::svg(payload);
    if (!drawn) return failure(drawn.error().text);
    svg = std::move(drawn).value();
    std::lock_guard lock(drawing_mutex_);
    drawn_payload_ = payload;
    drawn_svg_ = svg;
  }

  ordered_json state;
  state["payload"] = payload;
  state["svg"] = std::move(svg);
  state["seconds_left"] = server::seconds_left(*server);
  state["offline"] = server::offline(*server);
  say_first_code();
  return success(compact(state));
}

void Commands::say_first_code() {
  // For the start-up benchmark (LUMAPORT_TIMINGS=1): when the page first
  // gets a code to draw, counted from the process's start.
  static std::once_flag said;
  if (!env_text("LUMAPORT_TIMINGS")) return;
  std::call_once(said, [] {
    std::cerr << "первый код: " << since_launch().count() << " мс после запуска" << std::endl;
  });
}

CommandReply Commands::banner() { return success(banner_json(load_banner())); }

CommandReply Commands::firewall() {
  std::shared_ptr<server::Server> server;
  std::optional<std::string> port_notice;
  state_.with([&](AppState::Inner& inner) {
    server = inner.server;
    port_notice = inner.port_notice;
  });
  if (!server) return success("null");
  const server::Session session = server::session(*server);
  if (settings_.get("firewall_note_dismissed") == std::to_string(session.port)) return success("null");
  // A kept port that was busy is said in the same place: a rule the user
  // made for it does not cover this run's port.
  const auto note = firewall_note(session.hosts.front(), session.port);
  if (!note && !port_notice) return success("null");
  ordered_json view;
  view["text"] = port_notice ? (note ? *port_notice + ". " + note->text : *port_notice) : note->text;
  view["command"] = note ? note->command : "";
  view["port"] = session.port;
  return success(compact(view));
}

CommandReply Commands::dismiss_firewall() {
  const auto server = state_.with([](AppState::Inner& inner) { return inner.server; });
  if (server) settings_.set("firewall_note_dismissed", std::to_string(server::session(*server).port));
  return success("null");
}

CommandReply Commands::open_folder() {
  const auto dir = state_.with([](AppState::Inner& inner) { return inner.dir; });
  if (!opener_(dir.string())) return failure(cannot_show + dir.string());
  return success("null");
}

CommandReply Commands::open_url(const std::string& args) {
  const auto url = argument(args, "url");
  if (!url.is_string()) return failure("open_url: нужен строковый аргумент url");
  const std::string link = url.get<std::string>();
  if (link.starts_with("http://") || link.starts_with("https://")) opener_(link);
  return success("null");
}

CommandReply Commands::activity(const std::string& args) {
  const auto server = state_.with([](AppState::Inner& inner) { return inner.server; });
  if (!server) return success(no_activity_json());
  // The page says how many completed files it has; only newer ones are sent.
  const auto since = argument(args, "since");
  const std::size_t from = since.is_number_unsigned() ? since.get<std::size_t>() : 0;
  const auto snapshot = server::transfers(*server);
  const auto history = server::completed_history(*server, from, history_per_reply);
  return success(activity_json(snapshot, from, history, server::folder_available(*server)));
}

CommandReply Commands::show_file(const std::string& args) {
  const auto id = argument(args, "id");
  if (!id.is_number_unsigned()) return failure("show_file: нужен числовой аргумент id");
  const auto server = state_.with([](AppState::Inner& inner) { return inner.server; });
  if (!server) return failure(not_started);
  // The page names a file by the id it was shown; the path comes from the
  // receiver's own list, never from the page.
  if (const auto path = server::completed_path(*server, id.get<std::uint64_t>())) {
    if (!revealer_(*path)) return failure(cannot_show + path->parent_path().string());
    return success("null");
  }
  return failure("файл не найден");
}

}  // namespace shell
